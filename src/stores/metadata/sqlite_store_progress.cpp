// SQLiteStore operations on the import_logs and import_progress tables.
#include "stores/metadata/sqlite_store.hpp"

#include "base/change_signals.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"

namespace rag {

// Opens a log entry as pending at 0 percent and returns its task id, the key for update_import_log
// and get_import_log. No paper id is set yet; an update can supply it later.
std::string SQLiteStore::create_import_log(const std::string& file_path, const std::string& file_name) {
  std::string task_id = ids::new_id16();
  execute_write([&](SqliteConnection& db) {
    // One reading of the clock serves both columns, so a fresh entry has equal creation and update
    // times.
    const std::string now = clock::utc_now_iso();
    db.execute(
        "INSERT INTO import_logs (task_id, file_path, file_name, status, percent, created_at, updated_at) "
        "VALUES (?, ?, ?, 'pending', 0, ?, ?)",
        {task_id, file_path, file_name, now, now});
  });
  return task_id;
}

// Closes the entries of a paper that have not ended. Completed and failed ones are excluded, so an
// earlier outcome keeps its status, message and time.
void SQLiteStore::fail_unfinished_import_logs(const std::string& paper_id, const std::string& error_msg) {
  execute_write([&](SqliteConnection& db) {
    db.execute(
        "UPDATE import_logs SET status = 'failed', error_msg = ?, updated_at = ? "
        "WHERE paper_id = ? AND status NOT IN ('completed', 'failed')",
        {error_msg, clock::utc_now_iso(), paper_id});
  });
}

std::optional<boost::json::object> SQLiteStore::get_import_log(const std::string& task_id) {
  return reader()->query_one("SELECT * FROM import_logs WHERE task_id = ?", {task_id});
}

// Writes the fields that are set and leaves the others as stored, which also means that a field
// cannot be set back to null here. With status and percent given, the statement becomes "UPDATE
// import_logs SET updated_at = ?, status = ?, percent = ? WHERE task_id = ?".
void SQLiteStore::update_import_log(const std::string& task_id, const ImportLogUpdate& update) {
  std::string sql = "UPDATE import_logs SET updated_at = ?";
  // The timestamp is the first assignment, so the SET list is valid even when no field is given
  // and each later one can start with a comma. Its value must therefore be the first parameter.
  std::vector<SqlValue> params{clock::utc_now_iso()};
  // Adds the placeholder and its value in one step, which keeps text and parameters in the same
  // order. The column name becomes part of the SQL and comes from the literals below.
  const auto set_if_given = [&](std::string_view column, const auto& value) {
    if (!value) return;
    sql += ", " + std::string(column) + " = ?";
    params.emplace_back(*value);
  };
  set_if_given("status", update.status);
  set_if_given("current_step", update.current_step);
  set_if_given("percent", update.percent);
  set_if_given("paper_id", update.paper_id);
  set_if_given("error_msg", update.error_msg);
  sql += " WHERE task_id = ?";
  // The task id belongs to the last placeholder, so it is added after all the optional fields.
  params.emplace_back(task_id);
  execute_write([&](SqliteConnection& db) { db.execute(sql, params); });
}

std::vector<boost::json::object> SQLiteStore::list_import_logs() {
  return reader()->query("SELECT * FROM import_logs ORDER BY created_at DESC");
}

// Creates the progress row of a paper or updates the one it has. The error text is replaced on
// each save, even by null, while the error code survives a save without one until the stage is
// "done". If percent is stored as 40 and a save carries none, it stays 40; step and total would be
// overwritten.
void SQLiteStore::save_progress(const std::string& paper_id, const std::string& file_path, const std::string& file_hash,
                                const ProgressSave& save) {
  // Sticky columns keep the stored value when the save carries none (COALESCE); file_path and
  // file_hash are never updated. A run that ends "done" clears the code of an earlier failure.
  static constexpr std::string_view kUpsert =
      "INSERT INTO import_progress (paper_id, file_path, file_hash, stage, batch_id, error_msg, error_code, "
      "step, total, event_seq, stage_detail, extracted_pages, total_pages, percent, batch_ids, used_key, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(paper_id) DO UPDATE SET "
      "stage = excluded.stage, "
      "batch_id = COALESCE(excluded.batch_id, batch_id), "
      "error_msg = excluded.error_msg, "
      "error_code = CASE WHEN excluded.stage = 'done' THEN NULL ELSE COALESCE(excluded.error_code, error_code) END, "
      "step = excluded.step, "
      "total = excluded.total, "
      "event_seq = excluded.event_seq, "
      "stage_detail = excluded.stage_detail, "
      "extracted_pages = COALESCE(excluded.extracted_pages, extracted_pages), "
      "total_pages = COALESCE(excluded.total_pages, total_pages), "
      "percent = COALESCE(excluded.percent, percent), "
      "batch_ids = COALESCE(excluded.batch_ids, batch_ids), "
      "used_key = COALESCE(excluded.used_key, used_key), "
      "updated_at = excluded.updated_at";
  execute_write([&](SqliteConnection& db) {
    // The 17 values are bound by position and must follow the column list of the INSERT; a new
    // column needs its name, its placeholder and its value at the same place.
    db.execute(kUpsert, {paper_id, file_path, file_hash, save.stage, save.batch_id, save.error_msg, save.error_code,
                         save.step, save.total, save.event_seq, save.stage_detail, save.extracted_pages,
                         save.total_pages, save.percent, save.batch_ids, save.used_key, clock::utc_now_iso()});
  });
  // Sent after the write has returned, so whoever reacts to it can read the new state; a write
  // that throws sends nothing.
  progress_changes_->signal(paper_id);
}

std::optional<boost::json::object> SQLiteStore::get_progress(const std::string& paper_id) {
  return reader()->query_one("SELECT * FROM import_progress WHERE paper_id = ?", {paper_id});
}

// Rows whose stage is neither done nor failed, in the fixed order of their paper ids.
std::vector<boost::json::object> SQLiteStore::list_unfinished_progress() {
  return reader()->query("SELECT * FROM import_progress WHERE stage NOT IN ('done', 'failed') ORDER BY paper_id");
}

// Finds papers that have not ended although no import is under way for them: the progress row is
// absent, has no stage or has itself ended. A pending paper whose progress says done is listed,
// and one whose progress is at any other stage is not. Trashed papers are included.
std::vector<boost::json::object> SQLiteStore::list_stalled_papers() {
  // A null status is turned into an empty string because NULL NOT IN (...) yields NULL in SQL,
  // which would drop the paper from the result.
  return reader()->query(
      "SELECT p.paper_id, ip.stage, ip.stage_detail FROM papers p "
      "LEFT JOIN import_progress ip ON ip.paper_id = p.paper_id "
      "WHERE COALESCE(p.status, '') NOT IN ('completed', 'failed') "
      "AND (ip.stage IS NULL OR ip.stage IN ('done', 'failed')) ORDER BY p.paper_id");
}

// Removes the progress row alone and leaves the paper as it is. The signal goes out even when
// there was no row to delete.
void SQLiteStore::delete_progress(const std::string& paper_id) {
  execute_write(
      [&](SqliteConnection& db) { db.execute("DELETE FROM import_progress WHERE paper_id = ?", {paper_id}); });
  progress_changes_->signal(paper_id);
}

}  // namespace rag
