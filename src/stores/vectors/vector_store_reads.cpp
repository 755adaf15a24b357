// Reads of the chunk records kept beside the vectors: by id, by paper, and a chunk's neighbours.
#include "stores/vectors/vector_store.hpp"

#include "stores/vectors/chunk_table.hpp"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace rag {

namespace {

// The columns of a chunk read record, in the order read_record expects them.
constexpr const char* kRecordColumns =
    "id, document, paper_id, chunk_index, source_page, section_title, chunk_type, file_hash, year, "
    "heading_path, block_type, bbox, image_refs";

// A paper with more chunks is cut to its first 10000 ids by rowid, and the caller is not told.
constexpr std::size_t kMaxIdsByPaper = 10000;
constexpr std::size_t kMaxNeighbors = 100;

// Columns are read by position, so the numbers 0 to 12 must follow kRecordColumns; a column
// inserted there in the middle shifts the later ones here.
ChunkRead read_record(const SqliteStatement& row) {
  ChunkRead record;
  record.id = row.column_text(0);
  record.document = row.column_text(1);
  ChunkMetadata& meta = record.metadata;
  meta.paper_id = row.column_text(2);
  meta.chunk_index = row.column_int64(3);
  meta.source_page = row.column_int64(4);
  meta.section_title = row.column_text(5);
  meta.chunk_type = row.column_text(6);
  meta.file_hash = row.column_text(7);
  meta.year = row.column_int64(8);
  meta.heading_path = row.column_text(9);
  meta.block_type = row.column_text(10);
  meta.bbox = parse_stored_list(row.column_text(11));
  meta.image_refs = parse_stored_list(row.column_text(12));
  return record;
}

}  // namespace

// The condition becomes part of the SQL text, so values go through params, one for each ? in
// order. No lock is taken here: the callers already hold lock_. Without an ORDER BY, the row order
// is up to SQLite.
std::vector<ChunkRead> VectorStore::read_chunks(const std::string& where, const std::vector<std::string>& params) {
  SqliteStatement statement = db_->prepare(std::string("SELECT ") + kRecordColumns + " FROM chunks WHERE " + where);
  chunk_table::bind_texts(statement, params);
  std::vector<ChunkRead> records;
  while (statement.step()) records.push_back(read_record(statement));
  return records;
}

std::optional<ChunkMetadata> VectorStore::get_chunk_meta(const std::string& chunk_id) {
  ensure_open();
  std::shared_lock guard(lock_);
  std::vector<ChunkRead> records = read_chunks("id = ?", {chunk_id});
  if (records.empty()) return std::nullopt;
  return std::move(records.front().metadata);
}

std::vector<std::string> VectorStore::get_chunk_ids_by_paper(const std::string& paper_id) {
  ensure_open();
  std::shared_lock guard(lock_);
  SqliteStatement statement = db_->prepare("SELECT id FROM chunks WHERE paper_id = ? ORDER BY rowid LIMIT ?");
  statement.bind(1, paper_id).bind(2, static_cast<std::int64_t>(kMaxIdsByPaper));
  std::vector<std::string> ids;
  while (statement.step()) ids.push_back(statement.column_text(0));
  return ids;
}

std::vector<ChunkRead> VectorStore::get_chunks_by_ids(const std::vector<std::string>& chunk_ids) {
  ensure_open();
  std::shared_lock guard(lock_);
  return read_by_ids(chunk_ids);
}

// Kept apart from get_chunks_by_ids because top_k calls it while its query already holds lock_,
// and a thread must not lock a std::shared_mutex it already holds.
std::vector<ChunkRead> VectorStore::read_by_ids(const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  std::unordered_map<std::string, ChunkRead> found;
  // The ids go in slices because SQLite limits how many parameters one statement may have.
  chunk_table::for_each_id_slice(chunk_ids, [&](std::span<const std::string> slice) {
    const std::vector<std::string> params(slice.begin(), slice.end());
    for (ChunkRead& record : read_chunks("id IN (" + chunk_table::placeholders(slice.size()) + ")", params)) {
      // emplace receives references, and the map's pair copies the id before the record is moved
      // into it.
      found.emplace(record.id, std::move(record));
    }
  });
  std::vector<ChunkRead> records;
  // Walking the request, not the map, gives the records in the order asked for. Unknown ids are
  // dropped and repeated ones are repeated, hence a copy and not a move below: b, x, a, b with x
  // unknown gives b, a, b.
  for (const std::string& id : chunk_ids) {
    const auto it = found.find(id);
    if (it != found.end()) records.push_back(it->second);
  }
  return records;
}

// Center 1 with window 3 binds max(0, -2) = 0 and 4, so the chunks with index 0, 2, 3 and 4 match.
// The center chunk is left out and need not exist; at most kMaxNeighbors records come back, in
// rowid order.
std::vector<ChunkRead> VectorStore::get_neighbors(const std::string& paper_id, std::int64_t center_chunk_index,
                                                  std::int64_t window) {
  ensure_open();
  std::shared_lock guard(lock_);
  SqliteStatement statement =
      db_->prepare(std::string("SELECT ") + kRecordColumns +
                   " FROM chunks WHERE paper_id = ? AND chunk_index >= ? AND chunk_index <= ? AND chunk_index != ?"
                   " AND chunk_index >= 0 ORDER BY rowid LIMIT ?");
  statement.bind(1, paper_id)
      .bind(2, std::max<std::int64_t>(0, center_chunk_index - window))
      .bind(3, center_chunk_index + window)
      .bind(4, center_chunk_index)
      .bind(5, static_cast<std::int64_t>(kMaxNeighbors));
  std::vector<ChunkRead> records;
  while (statement.step()) records.push_back(read_record(statement));
  return records;
}

std::vector<std::string> VectorStore::chunk_ids() {
  ensure_open();
  std::shared_lock guard(lock_);
  return chunk_table::all_chunk_ids(*db_);
}

}  // namespace rag
