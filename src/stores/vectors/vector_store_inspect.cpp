// What a vector store directory holds, read without opening it for writing or repairing it.
#include "stores/vectors/vector_store.hpp"

#include "stores/vectors/chunk_table.hpp"
#include "stores/vectors/store_directory.hpp"

namespace rag {

namespace fs = std::filesystem;

// Works from the directory alone, on a connection of its own, so it takes no lock_ and needs no
// VectorStore object.
VectorStoreStats VectorStore::inspect(const fs::path& persist_dir) {
  VectorStoreStats stats;
  const fs::path db_path = persist_dir / "vectors.db";
  stats.bin_bytes = store_directory::file_size_if_any(persist_dir / "vectors.bin");
  stats.db_bytes = store_directory::file_size_if_any(db_path);
  // Without a row store the counts stay 0 and dim and model unset, while bin_bytes still tells
  // whether a vectors.bin is there.
  if (!stats.db_bytes) return stats;
  SqliteConnection db = SqliteConnection::open_read_only(db_path);
  stats.chunks = chunk_table::count_chunks(db);
  stats.dim = chunk_table::parse_decimal(chunk_table::read_meta(db, "dim"));
  stats.model = chunk_table::read_meta(db, "model");
  // A missing capacity or next_row reads as 0, whereas a missing dim stays nullopt.
  stats.capacity = chunk_table::parse_decimal(chunk_table::read_meta(db, "capacity")).value_or(0);
  stats.next_row = chunk_table::parse_decimal(chunk_table::read_meta(db, "next_row")).value_or(0);
  stats.free_rows =
      static_cast<std::int64_t>(chunk_table::parse_free_rows(chunk_table::read_meta(db, "free_rows")).size());
  return stats;
}

// Reads through its own connection instead of db_, which is null until the store is opened and
// guarded by lock_ afterwards.
std::vector<PaperVectorRows> VectorStore::rows_by_paper() const {
  const fs::path db_path = persist_dir_ / "vectors.db";
  std::vector<PaperVectorRows> papers;
  if (!store_directory::file_size_if_any(db_path)) return papers;
  SqliteConnection db = SqliteConnection::open_read_only(db_path);
  // A comparison yields 0 or 1 in SQLite, so each SUM counts rows: three 'chunk' rows and one
  // 'summary' row give 3 and 1. chunk_type is NOT NULL, so no row drops out of both sums.
  SqliteStatement statement = db.prepare(
      "SELECT paper_id, SUM(chunk_type != 'summary'), SUM(chunk_type = 'summary') FROM chunks "
      "GROUP BY paper_id ORDER BY paper_id");
  while (statement.step()) {
    papers.push_back({.paper_id = statement.column_text(0),
                      .body_rows = statement.column_int64(1),
                      .summary_rows = statement.column_int64(2)});
  }
  return papers;
}

}  // namespace rag
