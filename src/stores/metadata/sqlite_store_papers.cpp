// SQLiteStore operations on the papers table.
#include "stores/metadata/sqlite_store.hpp"

#include "base/change_signals.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/py_json.hpp"

#include <algorithm>
#include <array>

namespace rag {
namespace {

// Fields update_paper may change, everything else on the row is owned by the store.
constexpr std::array<std::string_view, 13> kUpdatableFields{
    "title",
    "authors",
    "abstract",
    "keywords",
    "year",
    "status",
    "error_msg",
    "total_pages",
    "parse_backend",
    "ocr_table_rows",
    "metadata_source",
    "metadata_completion",
    "metadata_confidence",
};

// A search limit is clamped into this range, so 0 becomes 1 and 1000 becomes 200. The lower bound
// also matters for negative values, which SQLite's LIMIT takes as no limit at all.
constexpr std::int64_t kMinSearchLimit = 1;
constexpr std::int64_t kMaxSearchLimit = 200;

std::string keywords_json(const boost::json::array& keywords) {
  return pyjson::dumps(keywords, {.ensure_ascii = false});
}

//! The stored text of an update_paper keywords value: a list as JSON, null as the empty list.
std::string keywords_column(const boost::json::value& value) {
  // A null becomes the text of an empty list, the same value add_paper writes for a paper without
  // keywords, so the column holds a JSON list on both paths.
  if (value.is_null()) return "[]";
  if (!value.is_array()) throw std::invalid_argument("keywords must be a list of strings");
  return keywords_json(value.get_array());
}

// An empty string counts as not given, so an empty search filter adds no condition.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Replaces each occurrence from left to right and resumes the search behind the inserted text.
// Replacing a quote by a backslash and a quote would otherwise find its own output again and loop
// without end. The caller must pass a non-empty `from`, since an empty one matches at every
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A missing key (nullptr), a JSON null and an empty string all count as empty; a value of another
// type, such as a number, counts as text that is present.
bool is_empty_text(const boost::json::value* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get_string().empty());
}

}  // namespace

// Returns the new id, which is drawn before the write. A new row starts with no chunks and its
// metadata completion pending.
std::string SQLiteStore::add_paper(const NewPaper& paper) {
  std::string paper_id = ids::new_id16();
  boost::json::array keywords;
  if (paper.keywords) {
    for (const auto& keyword : *paper.keywords) keywords.emplace_back(keyword);
  }
  execute_write([&](SqliteConnection& db) {
    db.execute(
        "INSERT INTO papers (paper_id, title, authors, abstract, keywords, year, file_path, file_hash, "
        "file_size, total_pages, chunk_count, import_time, status, metadata_completion) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 'pending')",
        {paper_id, paper.title, paper.authors, paper.abstract, keywords_json(keywords), paper.year, paper.file_path,
         paper.file_hash, paper.file_size, paper.total_pages, clock::utc_now_iso(), paper.status});
  });
  return paper_id;
}

// Trashed papers are found too, since the query sets no condition on deleted_at; nullopt means
// that no row has this id.
std::optional<boost::json::object> SQLiteStore::get_paper(const std::string& paper_id) {
  auto row = reader()->query_one("SELECT * FROM papers WHERE paper_id = ?", {paper_id});
  if (!row) return std::nullopt;
  return paper_record(std::move(*row));
}

// Lists the papers outside the trash, newest import first, and fills an empty error_msg from the
// best source left: first the paper's own text, then that of its progress row, then, for failed
// papers alone, a general message naming the stage. The left join keeps papers without a progress
// row. The progress error needs its alias because rows are keyed by column name, where a second
// error_msg would overwrite the paper's own.
std::vector<boost::json::object> SQLiteStore::list_papers() {
  auto rows = reader()->query(
      "SELECT p.*, ip.error_msg AS progress_error_msg, ip.stage_detail AS fail_stage "
      "FROM papers p LEFT JOIN import_progress ip ON p.paper_id = ip.paper_id "
      "WHERE p.deleted_at IS NULL ORDER BY p.import_time DESC");
  for (auto& row : rows) {
    // This must be a copy: the erase on the next line destroys the element it was read from. The
    // helper column is dropped from every row, also from those that already have an error text.
    const boost::json::value progress_error = row["progress_error_msg"];
    row.erase("progress_error_msg");
    if (!is_empty_text(row.if_contains("error_msg"))) continue;
    if (!is_empty_text(&progress_error)) {
      row["error_msg"] = progress_error;
    } else if (row["status"] == "failed") {
      const auto& fail_stage = row["fail_stage"];
      // The stage is null when the paper has no progress row or the row has no stage detail; the
      // message then carries the word for unknown in its place. The fail_stage column itself stays
      // in the record.
      const std::string stage = is_empty_text(&fail_stage) ? "未知" : std::string(fail_stage.as_string());
      row["error_msg"] = replace_all(std::string(kUnrecordedFailure), "{stage}", stage);
    }
  }
  return paper_records(std::move(rows));
}

// Builds the statement piece by piece: each filter given adds one AND condition and one parameter.
// The two must be appended together and in the same order, because the placeholders are bound by
// position. With no filter set, the newest papers outside the trash are returned, up to the limit.
std::vector<boost::json::object> SQLiteStore::search_papers(const PaperSearch& filters) {
  std::string sql = "SELECT * FROM papers WHERE deleted_at IS NULL";
  std::vector<SqlValue> params;
  // The column name goes into the SQL text itself, so it has to be a literal from this method; the
  // user's value is bound as a parameter.
  const auto add_like = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!has_text(value)) return;
    sql += " AND " + std::string(column) + " LIKE ?";
    params.emplace_back("%" + *value + "%");
  };
  add_like("title", filters.title);
  add_like("authors", filters.author);
  if (has_text(filters.keyword)) {
    // Each stored keyword is a JSON string, so the quotes anchor the match to a whole element.
    sql += " AND keywords LIKE ?";
    // A quote inside the keyword is escaped as it is in the stored JSON. The keyword graph gives
    // the pattern %"graph"%, which matches ["graph", "ai"] but not ["graphics"].
    params.emplace_back("%\"" + replace_all(*filters.keyword, "\"", "\\\"") + "\"%");
  }
  // Both year bounds are inclusive, and a paper without a year drops out as soon as either one is
  // given.
  if (filters.year_min) {
    sql += " AND year IS NOT NULL AND year >= ?";
    params.emplace_back(*filters.year_min);
  }
  if (filters.year_max) {
    sql += " AND year IS NOT NULL AND year <= ?";
    params.emplace_back(*filters.year_max);
  }
  add_like("abstract", filters.abstract_contains);
  if (has_text(filters.status)) {
    sql += " AND status = ?";
    params.emplace_back(*filters.status);
  }
  sql += " ORDER BY import_time DESC LIMIT ?";
  params.emplace_back(std::clamp(filters.limit, kMinSearchLimit, kMaxSearchLimit));
  return paper_records(reader()->query(sql, params));
}

std::vector<boost::json::object> SQLiteStore::list_trash() {
  return paper_records(reader()->query("SELECT * FROM papers WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC"));
}

PaperCounts SQLiteStore::count_papers() {
  // Every paper grouped by status, less the trashed ones (found through the deleted_at index):
  // the cheapest reading without an index on status. Conditions on deleted_at in the full scan
  // would cost as much again per row. One read transaction: both counts see the same rows.
  const auto db = reader();
  // Without this explicit transaction each query would read its own snapshot, and a paper trashed
  // between the two could be subtracted without having been counted.
  db->begin();
  // Declared after the connection handle, so it is destroyed first and ends the transaction while
  // the handle is still held.
  SqliteRollbackGuard end_snapshot(*db);  // a read transaction ends in a rollback as well as a commit
  PaperCounts counts;
  for (const SqlRow& row : db->query("SELECT status, COUNT(*) AS n FROM papers GROUP BY status"))
    counts.by_status[std::string(row.at("status").as_string())] = row.at("n").as_int64();
  for (const SqlRow& row :
       db->query("SELECT status, COUNT(*) AS n FROM papers WHERE deleted_at IS NOT NULL GROUP BY status")) {
    const std::int64_t n = row.at("n").as_int64();
    // The first query counted trashed papers as well, so they are taken off here. With 5 completed
    // papers of which 2 are trashed, the entry goes from 5 to 3 and trashed grows by 2.
    counts.by_status[std::string(row.at("status").as_string())] -= n;
    counts.trashed += n;
  }
  // A status whose papers are all in the trash has come down to zero and is removed, so it does
  // not show up as an empty group.
  std::erase_if(counts.by_status, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

// Trashing sets a timestamp and leaves the rest of the row alone, which is what lets restore_paper
// undo it. Repeating it on a trashed paper renews the timestamp, and an unknown id changes
// nothing.
void SQLiteStore::soft_delete_paper(const std::string& paper_id) {
  execute_write([&](SqliteConnection& db) {
    db.execute("UPDATE papers SET deleted_at = ? WHERE paper_id = ?", {clock::utc_now_iso(), paper_id});
  });
}

void SQLiteStore::batch_soft_delete(const std::vector<std::string>& paper_ids) {
  if (paper_ids.empty()) return;
  execute_write([&](SqliteConnection& db) {
    // Read once, so all papers of the batch share one deletion time and stand together in the
    // trash list.
    const std::string now = clock::utc_now_iso();
    for (const auto& paper_id : paper_ids) {
      db.execute("UPDATE papers SET deleted_at = ? WHERE paper_id = ?", {now, paper_id});
    }
  });
}

void SQLiteStore::restore_paper(const std::string& paper_id) {
  execute_write(
      [&](SqliteConnection& db) { db.execute("UPDATE papers SET deleted_at = NULL WHERE paper_id = ?", {paper_id}); });
}

// Removes the paper and its progress row in one write. The signal follows the write, so it is not
// sent if the write throws.
void SQLiteStore::hard_delete_paper(const std::string& paper_id) {
  execute_write([&](SqliteConnection& db) {
    db.execute("DELETE FROM import_progress WHERE paper_id = ?", {paper_id});
    db.execute("DELETE FROM papers WHERE paper_id = ?", {paper_id});
  });
  progress_changes_->signal(paper_id);
}

// Deletes the import_progress rows with this file hash and returns their paper ids; rows in the
// papers table are not touched.
std::vector<std::string> SQLiteStore::hard_delete_by_hash_all(const std::string& file_hash) {
  std::vector<std::string> removed = execute_write([&](SqliteConnection& db) {
    std::vector<std::string> paper_ids;
    // The ids have to be collected before the delete, which takes away the rows they are read
    // from.
    for (const auto& row : db.query("SELECT paper_id FROM import_progress WHERE file_hash = ?", {file_hash})) {
      paper_ids.emplace_back(row.at("paper_id").as_string());
    }
    if (!paper_ids.empty()) db.execute("DELETE FROM import_progress WHERE file_hash = ?", {file_hash});
    return paper_ids;
  });
  for (const std::string& paper_id : removed) progress_changes_->signal(paper_id);
  return removed;
}

void SQLiteStore::update_chunk_count(const std::string& paper_id, std::int64_t chunk_count) {
  execute_write([&](SqliteConnection& db) {
    db.execute("UPDATE papers SET chunk_count = ? WHERE paper_id = ?", {chunk_count, paper_id});
  });
}

// Several papers may share a hash, in which case the latest import wins. Trashed papers are
// considered too.
std::optional<boost::json::object> SQLiteStore::find_by_hash(const std::string& file_hash) {
  auto row =
      reader()->query_one("SELECT * FROM papers WHERE file_hash = ? ORDER BY import_time DESC LIMIT 1", {file_hash});
  if (!row) return std::nullopt;
  return paper_record(std::move(*row));
}

// Fields outside the list of updatable ones are skipped without an error. For title "A", year 2020
// and paper_id "x" the assignments read "title = ?, year = ?" and the last id bound is the
// argument, not "x". A list or mapping in a field other than keywords throws before anything is
// written.
void SQLiteStore::update_paper(const std::string& paper_id, const boost::json::object& fields) {
  std::string assignments;
  std::vector<SqlValue> params;
  for (const auto& field : fields) {
    const std::string_view name = field.key();
    // This check also guards the SQL text: the field name is spliced into the statement, and only
    // names from the fixed list get that far.
    if (std::find(kUpdatableFields.begin(), kUpdatableFields.end(), name) == kUpdatableFields.end()) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(name) + " = ?";
    params.push_back(name == "keywords" ? SqlValue(keywords_column(field.value()))
                                        : SqlValue::from_json(field.value()));
  }
  // Without an updatable field the SET clause would be empty and the statement invalid.
  if (assignments.empty()) return;
  // Has to come last, as its placeholder follows all the assignments.
  params.emplace_back(paper_id);
  execute_write(
      [&](SqliteConnection& db) { db.execute("UPDATE papers SET " + assignments + " WHERE paper_id = ?", params); });
}

// Moves failed papers to the trash once they are old enough and their file is gone, and returns
// how many were moved. A max_age_days of 7 puts the cutoff 604800 seconds before now.
int SQLiteStore::cleanup_orphaned_failed_papers(const std::filesystem::path& data_dir, int max_age_days) {
  const double cutoff = clock::unix_seconds() - static_cast<double>(max_age_days) * 86400.0;
  // Stored relative paths count from the deployment root, the parent of the data directory.
  std::filesystem::path root = data_dir;
  // A trailing slash leaves the path without a file name, and parent_path would then strip just
  // the slash. Both /srv/data and /srv/data/ thus end up at /srv.
  if (!root.has_filename()) root = root.parent_path();
  root = root.parent_path();

  const auto rows = reader()->query(
      "SELECT paper_id, file_path, import_time FROM papers WHERE status = 'failed' AND deleted_at IS NULL");
  int moved = 0;
  for (const auto& row : rows) {
    const auto& import_time = row.at("import_time");
    // A time that is missing or cannot be parsed does not protect the paper; its file alone then
    // decides.
    if (import_time.is_string()) {
      const auto imported = clock::parse_iso_seconds(import_time.get_string());
      if (imported && *imported > cutoff) continue;
    }
    const auto& file_path = row.at("file_path");
    // A paper whose file still exists is kept whatever its age. An empty or null path counts as a
    // missing file.
    if (file_path.is_string() && !file_path.get_string().empty() &&
        std::filesystem::exists(root / std::string(file_path.get_string()))) {
      continue;
    }
    // Each paper is trashed in a write of its own, so those already moved stay moved if a later
    // one throws.
    soft_delete_paper(std::string(row.at("paper_id").as_string()));
    ++moved;
  }
  return moved;
}

}  // namespace rag
