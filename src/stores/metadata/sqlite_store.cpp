/*
 * Runs writes one at a time on a single shared connection and leases other connections to readers.
 * A write scope takes the lock, fetches the connection and begins its transaction, then unwinds in
 * reverse, so the transaction has ended before the next writer enters. Closing takes the write
 * lock before the connection mutex, the same order as a write scope. The schema step has to run
 * before statements that rely on its tables and columns.
 */
#include "stores/metadata/sqlite_store.hpp"

#include "base/change_signals.hpp"
#include "base/py_json.hpp"
#include "stores/sqlite/sqlite_copy.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace rag {
namespace {

// The whole schema; every statement is idempotent so that each start may run it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS papers (
    paper_id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    authors TEXT NOT NULL DEFAULT '',
    abstract TEXT NOT NULL DEFAULT '',
    keywords TEXT NOT NULL DEFAULT '[]',
    year INTEGER,
    file_path TEXT NOT NULL,
    file_hash TEXT NOT NULL UNIQUE,
    file_size INTEGER,
    total_pages INTEGER,
    chunk_count INTEGER NOT NULL DEFAULT 0,
    import_time TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    metadata_confidence REAL,
    metadata_source TEXT,
    metadata_completion TEXT DEFAULT 'pending',
    error_msg TEXT,
    parse_backend TEXT,
    ocr_table_rows INTEGER DEFAULT 0,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS import_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL UNIQUE,
    paper_id TEXT,
    file_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    current_step TEXT,
    percent INTEGER DEFAULT 0,
    error_msg TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS import_progress (
    paper_id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    file_hash TEXT NOT NULL UNIQUE,
    stage TEXT NOT NULL DEFAULT 'pending',
    batch_id TEXT,
    error_msg TEXT,
    error_code TEXT,
    step INTEGER NOT NULL DEFAULT 0,
    total INTEGER NOT NULL DEFAULT 0,
    event_seq INTEGER NOT NULL DEFAULT 0,
    stage_detail TEXT,
    extracted_pages INTEGER,
    total_pages INTEGER,
    percent INTEGER,
    batch_ids TEXT,
    used_key TEXT,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_papers_deleted_at ON papers(deleted_at);
CREATE INDEX IF NOT EXISTS idx_import_logs_status ON import_logs(status);
CREATE INDEX IF NOT EXISTS idx_import_progress_stage ON import_progress(stage);
)sql";

// Both parts are pasted unquoted into ALTER TABLE, so they must be fixed SQL text.
struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};

// Columns that databases of earlier versions may lack, in the order they are added.
constexpr std::array<AddedColumn, 6> kPapersAddedColumns{{
    {"metadata_confidence", "REAL"},
    {"metadata_source", "TEXT"},
    {"metadata_completion", "TEXT DEFAULT 'pending'"},
    {"error_msg", "TEXT"},
    {"parse_backend", "TEXT"},
    {"ocr_table_rows", "INTEGER DEFAULT 0"},
}};

// SQLite refuses to add a NOT NULL column without a non-null default, so such entries carry one.
constexpr std::array<AddedColumn, 10> kProgressAddedColumns{{
    {"step", "INTEGER NOT NULL DEFAULT 0"},
    {"total", "INTEGER NOT NULL DEFAULT 0"},
    {"event_seq", "INTEGER NOT NULL DEFAULT 0"},
    {"stage_detail", "TEXT"},
    {"extracted_pages", "INTEGER"},
    {"total_pages", "INTEGER"},
    {"percent", "INTEGER"},
    {"batch_ids", "TEXT"},
    {"used_key", "TEXT"},
    {"error_code", "TEXT"},
}};

// Looks up the present columns first because SQLite's ADD COLUMN fails on a name that exists; a
// repeated run therefore changes nothing.
template <std::size_t N>
void add_missing_columns(SqliteConnection& connection, std::string_view table,
                         const std::array<AddedColumn, N>& columns) {
  const std::vector<std::string> present = connection.table_columns(table);
  for (const auto& column : columns) {
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    connection.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column.name) + " " +
                       std::string(column.declaration));
  }
}

}  // namespace

SQLiteStore::WriteLock::WriteLock(SQLiteStore& store) : store_(store) {
  // Reading writer_ before locking is enough: only this thread stores its own id, so a match means
  // it already holds the mutex.
  if (store_.writer_.load() == std::this_thread::get_id()) {
    throw std::logic_error("a write scope of the metadata store is already open on this thread");
  }
  store_.write_mutex_.lock();
  store_.writer_.store(std::this_thread::get_id());
}

SQLiteStore::WriteLock::~WriteLock() {
  // Cleared before the unlock; afterwards it could wipe the id of the next holder.
  store_.writer_.store(std::thread::id());
  store_.write_mutex_.unlock();
}

SQLiteStore::WriteScope::WriteScope(SQLiteStore& store)
    : lock_(store), connection_(store.connection()), transaction_(*connection_) {}

// readers_ is built from db_path_, which is declared earlier and so already holds the moved path.
SQLiteStore::SQLiteStore(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      readers_(db_path_, kBusyTimeout),
      progress_changes_(std::make_shared<ChangeSignals>()) {
  if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
}

std::shared_ptr<SqliteConnection> SQLiteStore::connection() {
  std::lock_guard guard(connection_mutex_);
  if (!connection_) {
    auto opened = std::make_shared<SqliteConnection>(db_path_, kBusyTimeout);
    opened->exec_script("PRAGMA journal_mode=WAL");
    opened->exec_script("PRAGMA foreign_keys=ON");
    connection_ = std::move(opened);
  }
  return connection_;
}

std::shared_ptr<SqliteConnection> SQLiteStore::reader() {
  // Called for its effect alone: the file must exist in WAL mode before a reader opens it.
  connection();
  return readers_.lease();
}

void SQLiteStore::initialize() {
  WriteLock lock(*this);
  const auto connection = this->connection();
  connection->exec_script(kSchema);
  // Covers the added columns of both tables, so a failure leaves neither half migrated. The tables
  // exist by now, and a new database already has these columns from the schema.
  SqliteTransaction migration(*connection);
  add_missing_columns(*connection, "papers", kPapersAddedColumns);
  add_missing_columns(*connection, "import_progress", kProgressAddedColumns);
  migration.commit();
}

// The hold must end on the thread that took it, since a std::mutex is unlocked by its owner. Until
// then a write scope on that thread throws.
WriteHold SQLiteStore::hold_writes() { return WriteHold(std::make_unique<WriteLock>(*this)); }

// Takes no lock itself, because the holding thread would be refused a second one.
void SQLiteStore::copy_to(const std::filesystem::path& dest, const WriteHold& /*held*/) {
  // A read connection sees every committed write; with writes held, that is all of them.
  copy_database(*reader(), dest);
}

void SQLiteStore::close() {
  // Waits for a running write to finish; called inside a write scope on the same thread, it
  // throws.
  WriteLock lock(*this);
  std::lock_guard guard(connection_mutex_);
  connection_.reset();
  readers_.close();
}

boost::json::object SQLiteStore::paper_record(SqlRow row) {
  // Stored text such as ["a", "b"] becomes a JSON array; a row without the column, or with NULL
  // there, passes unchanged.
  if (auto* keywords = row.if_contains("keywords"); keywords && keywords->is_string()) {
    *keywords = pyjson::loads(keywords->get_string());
  }
  return row;
}

std::vector<boost::json::object> SQLiteStore::paper_records(std::vector<SqlRow> rows) {
  // Replaces each row in place, so the query's order is kept.
  for (auto& row : rows) row = paper_record(std::move(row));
  return rows;
}

}  // namespace rag
