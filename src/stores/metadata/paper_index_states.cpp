/*
 * Joins papers with their import progress in one query and copies the rows into structs, over a
 * connection opened for this call.
 */
#include "stores/metadata/paper_index_states.hpp"

#include "stores/sqlite/sqlite_connection.hpp"

namespace rag {

std::vector<PaperIndexState> read_paper_index_states(const std::filesystem::path& db_path) {
  SqliteConnection db = SqliteConnection::open_read_only(db_path);
  // The left join keeps papers without a progress row. Their stage is NULL, so NOT IN gives NULL
  // and COALESCE turns it into 0: not importing.
  SqliteStatement statement = db.prepare(
      "SELECT p.paper_id, p.chunk_count, p.status, p.file_path, "
      "COALESCE(ip.stage NOT IN ('done', 'failed'), 0) "
      "FROM papers p LEFT JOIN import_progress ip ON ip.paper_id = p.paper_id ORDER BY p.paper_id");
  std::vector<PaperIndexState> papers;
  while (statement.step()) {
    papers.push_back({.paper_id = statement.column_text(0),
                      .chunk_count = statement.column_int64(1),
                      .status = statement.column_text(2),
                      .file_path = statement.column_text(3),
                      .importing = statement.column_int64(4) != 0});
  }
  return papers;
}

}  // namespace rag
