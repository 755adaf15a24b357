// SQLiteStore: the metadata database of the library (papers, import logs, import progress).
// One lazily opened writer connection; every write is one transaction on it under one
// non-reentrant write lock. Reads take no lock: each runs on a read connection of its own
// (WAL), so it sees committed rows only.
#pragma once

#include "base/write_hold.hpp"
#include "stores/sqlite/sqlite_connection.hpp"
#include "stores/sqlite/sqlite_readers.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace rag {

class ChangeSignals;

//! Fields of a new paper row (add_paper); missing keywords are stored as an empty list.
struct NewPaper {
  std::string title{};
  std::string authors{};
  std::string abstract{};
  std::optional<std::vector<std::string>> keywords{};
  std::optional<std::int64_t> year{};
  std::string file_path{};
  std::string file_hash{};
  std::optional<std::int64_t> file_size{};
  std::optional<std::int64_t> total_pages{};
  std::string status = "completed";
};

//! Filters of search_papers; an absent or empty text and an absent year are not applied.
struct PaperSearch {
  std::optional<std::string> title{};
  std::optional<std::string> author{};
  std::optional<std::string> keyword{};
  std::optional<std::int64_t> year_min{};
  std::optional<std::int64_t> year_max{};
  std::optional<std::string> abstract_contains{};
  std::optional<std::string> status{};
  std::int64_t limit = 50;  //!< clamped to 1..200
};

//! How many papers the library holds.
struct PaperCounts {
  std::map<std::string, std::int64_t> by_status;  //!< papers outside the trash, by status
  std::int64_t trashed = 0;
};

//! Columns update_import_log sets besides updated_at; absent ones stay unchanged.
struct ImportLogUpdate {
  std::optional<std::string> status{};
  std::optional<std::string> current_step{};
  std::optional<std::int64_t> percent{};
  std::optional<std::string> paper_id{};
  std::optional<std::string> error_msg{};
};

//! One progress save (save_progress). On an existing row the optional "sticky" columns keep
//! their stored value when absent; the others are always replaced.
struct ProgressSave {
  std::string stage = "pending";
  std::optional<std::string> batch_id{};  //!< sticky
  std::optional<std::string> error_msg{};
  std::optional<std::string> error_code{};  //!< sticky
  std::int64_t step = 0;
  std::int64_t total = 0;
  std::int64_t event_seq = 0;
  std::optional<std::string> stage_detail{};
  std::optional<std::int64_t> extracted_pages{};  //!< sticky
  std::optional<std::int64_t> total_pages{};      //!< sticky
  std::optional<std::int64_t> percent{};          //!< sticky
  std::optional<std::string> batch_ids{};         //!< sticky
  std::optional<std::string> used_key{};          //!< sticky
};

class SQLiteStore {
 public:
  //! Holds write_mutex_ for its lifetime; refuses re-entry from the thread that holds it. Held
  //! alone, it keeps every write waiting while reads go on.
  class WriteLock {
   public:
    explicit WriteLock(SQLiteStore& store);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    SQLiteStore& store_;
  };

  //! How long a statement waits for a lock another process holds on the database file.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  //! Message of a failed paper that has no error text of its own ({stage} replaced).
  static constexpr std::string_view kUnrecordedFailure = "{stage} 阶段失败,详细原因未记录";

  //! Keeps the path and creates the database file's missing parent directories; opens nothing.
  explicit SQLiteStore(std::filesystem::path db_path);
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  //! Creates the missing tables and indexes and adds missing columns of older databases.
  void initialize();
  //! Closes the connection; the next operation opens a new one with the same settings.
  void close();

  //! Holds the write lock and one open transaction: commit() makes the changes durable; a
  //! scope left without commit (an exception) rolls them back. The lock is released always.
  //! Opening a second scope on a thread that already holds one throws std::logic_error.
  class WriteScope {
   public:
    explicit WriteScope(SQLiteStore& store);
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    SqliteConnection& connection() { return *connection_; }
    void commit() { transaction_.commit(); }

   private:
    WriteLock lock_;
    std::shared_ptr<SqliteConnection> connection_;
    SqliteTransaction transaction_;
  };

  //! Runs fn(connection) in one write scope and returns its result.
  template <class Fn>
  auto execute_write(Fn&& fn) {
    WriteScope scope(*this);
    if constexpr (std::is_void_v<decltype(fn(scope.connection()))>) {
      fn(scope.connection());
      scope.commit();
    } else {
      auto result = fn(scope.connection());
      scope.commit();
      return result;
    }
  }

  // Papers. Records are rows keyed by column name, keywords decoded into a list.

  //! Inserts a paper row; returns its new paper_id. A file_hash already present (trash
  //! included) throws SqliteIntegrityError.
  std::string add_paper(const NewPaper& paper);
  //! The paper record (trash included), or nullopt.
  std::optional<boost::json::object> get_paper(const std::string& paper_id);
  //! Papers outside the trash, newest first, with fail_stage and a fallback error_msg for failures.
  std::vector<boost::json::object> list_papers();
  //! Papers outside the trash matching every given filter, newest first, at most the clamped limit.
  std::vector<boost::json::object> search_papers(const PaperSearch& filters);
  //! Papers in the trash, most recently trashed first.
  std::vector<boost::json::object> list_trash();
  //! The papers outside the trash by status and the papers in it.
  PaperCounts count_papers();
  //! Moves a paper to the trash (again: its trash time becomes now).
  void soft_delete_paper(const std::string& paper_id);
  //! Moves several papers to the trash with one time value, in one transaction.
  void batch_soft_delete(const std::vector<std::string>& paper_ids);
  //! Takes a paper out of the trash.
  void restore_paper(const std::string& paper_id);
  //! Deletes the paper's progress row and then its paper row; import logs stay.
  void hard_delete_paper(const std::string& paper_id);
  //! Deletes every progress row holding file_hash and returns their paper ids; papers untouched.
  std::vector<std::string> hard_delete_by_hash_all(const std::string& file_hash);
  void update_chunk_count(const std::string& paper_id, std::int64_t chunk_count);
  //! The newest paper record holding file_hash (trash included), or nullopt.
  std::optional<boost::json::object> find_by_hash(const std::string& file_hash);
  //! Writes the allowed fields in the given order (null clears; keywords as a list of strings);
  //! other names are skipped. Nothing is written when no allowed field remains.
  void update_paper(const std::string& paper_id, const boost::json::object& fields);
  //! Moves to the trash failed papers older than max_age_days whose file is gone (paths
  //! relative to the parent of data_dir); returns how many were moved.
  int cleanup_orphaned_failed_papers(const std::filesystem::path& data_dir, int max_age_days = 7);

  // Import logs and progress. Records are rows as stored.

  //! Inserts a "pending" log row; returns its new task_id.
  std::string create_import_log(const std::string& file_path, const std::string& file_name);
  std::optional<boost::json::object> get_import_log(const std::string& task_id);
  //! Sets updated_at and every given column.
  void update_import_log(const std::string& task_id, const ImportLogUpdate& update);
  //! Every log row, newest first.
  std::vector<boost::json::object> list_import_logs();
  //! Marks the paper's import logs that are neither "completed" nor "failed" as failed.
  void fail_unfinished_import_logs(const std::string& paper_id, const std::string& error_msg);
  //! Inserts or updates the paper's progress row; file_path and file_hash are kept from the
  //! first save. A file_hash held by another paper's row throws SqliteIntegrityError.
  void save_progress(const std::string& paper_id, const std::string& file_path, const std::string& file_hash,
                     const ProgressSave& save = {});
  std::optional<boost::json::object> get_progress(const std::string& paper_id);
  //! Progress rows of imports that never reached "done" or "failed", oldest paper id first.
  std::vector<boost::json::object> list_unfinished_progress();
  //! Papers neither "completed" nor "failed" whose progress row is missing or reads "done" or
  //! "failed" (a stop between a failed attempt and its retry): {paper_id, stage, stage_detail},
  //! stage and stage_detail null without a row, by paper id.
  std::vector<boost::json::object> list_stalled_papers();
  void delete_progress(const std::string& paper_id);
  //! Keeps every write waiting while the hold lives (a WriteLock); reads go on.
  WriteHold hold_writes();
  //! Writes the database as its committed writes leave it to `dest` (a file that must not exist);
  //! `held` must come from hold_writes.
  void copy_to(const std::filesystem::path& dest, const WriteHold& held);
  //! Signalled under the paper id after every write that changes or removes a progress row.
  ChangeSignals& progress_changes() { return *progress_changes_; }

 private:
  //! The open connection, opened on first use; shared so that close() never pulls it from
  //! under a running read.
  std::shared_ptr<SqliteConnection> connection();
  //! A read connection of the caller's own, once the writer connection has set up the file.
  std::shared_ptr<SqliteConnection> reader();
  //! A papers row as a record: keywords decoded from their JSON text.
  static boost::json::object paper_record(SqlRow row);
  static std::vector<boost::json::object> paper_records(std::vector<SqlRow> rows);

  const std::filesystem::path db_path_;
  //! Serializes every write scope, initialize and close. Never taken twice by one thread.
  std::mutex write_mutex_;
  //! The thread holding write_mutex_, to refuse a nested write scope instead of deadlocking.
  std::atomic<std::thread::id> writer_;
  //! Guards connection_ (open and close), not its use.
  std::mutex connection_mutex_;
  std::shared_ptr<SqliteConnection> connection_;
  SqliteReaders readers_;
  std::shared_ptr<ChangeSignals> progress_changes_;  //!< never null
};

}  // namespace rag
