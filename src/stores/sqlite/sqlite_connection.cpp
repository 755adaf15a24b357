/*
 * Wraps the SQLite C API in owning C++ objects that report failures as exceptions. A call to
 * query, query_one or execute takes a prepared statement from the connection's cache or prepares
 * it, binds the values, steps through it and puts it back, all under the connection's mutex. Rows
 * come out as JSON objects keyed by column name. Transactions are built on the same execute call,
 * with guards that roll back unless they are released. Cached statements belong to the connection,
 * which has to finalize them before it closes.
 */
#include "stores/sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <limits>
#include <mutex>
#include <utility>

namespace rag {
namespace {

//! Holds a connection's own (recursive) mutex, so a statement's steps and its error text belong
//! together even while other threads use the same connection.
class ConnectionMutexGuard {
 public:
  // The mutex is recursive, so a statement may lock it again in step() while a KeptStatement on
  // the same thread already holds it.
  explicit ConnectionMutexGuard(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionMutexGuard() { sqlite3_mutex_leave(mutex_); }
  ConnectionMutexGuard(const ConnectionMutexGuard&) = delete;
  ConnectionMutexGuard& operator=(const ConnectionMutexGuard&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// The caller must hold the connection's mutex: code and message are stored per connection, and
// another thread's call could replace them between the failure and this read. The given result
// code is used when the connection itself records no error.
[[noreturn]] void throw_from_db(sqlite3* db, int result_code) {
  throw_sqlite_error(sqlite3_extended_errcode(db) != SQLITE_OK ? sqlite3_extended_errcode(db) : result_code,
                     sqlite3_errmsg(db));
}

}  // namespace

void throw_sqlite_error(int result_code, const std::string& message) {
  // The low byte of an extended code is its primary code. A unique violation is 2067, and 2067 &
  // 0xff is 19, SQLITE_CONSTRAINT, so all kinds of constraint failure become an integrity error
  // that still carries the detailed code.
  if ((result_code & 0xff) == SQLITE_CONSTRAINT) throw SqliteIntegrityError(message, result_code);
  throw SqliteError(message, result_code);
}

// Maps a JSON scalar to a column value, with booleans as 1 and 0 because SQLite has no boolean
// type. Arrays and objects throw; a caller that wants to store one has to turn it into text first.
SqlValue SqlValue::from_json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return static_cast<std::int64_t>(value.get_bool() ? 1 : 0);
    case boost::json::kind::int64:
      return value.get_int64();
    case boost::json::kind::uint64:
      // SQLite integers are signed 64-bit, so a larger value would turn negative in the cast
      // below.
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("integer too large for a database column");
      return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_:
      return value.get_double();
    case boost::json::kind::string:
      return std::string_view(value.get_string());
    default:
      throw std::invalid_argument("a list or mapping cannot be stored in one database column");
  }
}

// Prepares the first statement in the text; SQL after it is ignored because no tail pointer is
// requested. A failed prepare leaves stmt_ null, so nothing is left to finalize when the
// constructor throws.
SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  ConnectionMutexGuard guard(db_);
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_from_db(db_, rc);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// Hands the raw statement to the caller, who must finalize it from then on. The object keeps a
// null pointer, which its destructor may pass to sqlite3_finalize without effect.
sqlite3_stmt* SqliteStatement::release() { return std::exchange(stmt_, nullptr); }

// The source is left with a null statement, so the two objects do not finalize the same one.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Indexes count from 1, as in SQLite. A statement that has been stepped must be reset before it
// can be bound again.
SqliteStatement& SqliteStatement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          rc = sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          rc = sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, SqlBlob>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value need not
          // outlive the binding; the same holds for text below.
          rc = sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        } else {
          rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value.get());
  // The text is derived from the code and not read from the connection, because the mutex is not
  // taken here and the connection's message could belong to another thread.
  if (rc != SQLITE_OK) throw_sqlite_error(rc, sqlite3_errstr(rc));
  return *this;
}

void SqliteStatement::bind_all(std::span<const SqlValue> values) {
  // The first value goes to parameter 1. Parameters beyond the end of the list keep their earlier
  // binding, or null if they had none.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

// True means that a row is ready for the column readers, false that the statement has finished.
// The lock spans the step and the reading of its error.
bool SqliteStatement::step() {
  ConnectionMutexGuard guard(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_from_db(db_, rc);
}

void SqliteStatement::run() {
  // Rows that a statement returns are discarded; stepping to the end is what makes it complete.
  while (step()) {}
}

// The result is ignored because sqlite3_reset repeats the error of the last step, which step() has
// already thrown.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

bool SqliteStatement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double SqliteStatement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

// A null column reads as an empty string; is_null tells the two apart.
std::string SqliteStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!text) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. Using it also keeps NUL characters inside the text.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string SqliteStatement::column_blob(int index) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  if (!bytes) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view SqliteStatement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

// Follows the type of the stored value, not the declared type of the column, so one column may
// give different JSON types in different rows.
boost::json::value SqliteStatement::column_value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_NULL:
      return nullptr;
    // Text and blobs both end up here and become JSON strings; JSON has no type of its own for
    // bytes.
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return boost::json::string(std::string_view(text ? text : "", sqlite3_column_bytes(stmt_, index)));
    }
  }
}

// Searches the names from left to right and returns the first match, while row() keeps the last of
// several columns with the same name.
boost::json::value SqliteStatement::column(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i) {
    if (column_name(i) == name) return column_value(i);
  }
  throw std::out_of_range("no result column named " + std::string(name));
}

SqlRow SqliteStatement::row() const {
  SqlRow out;
  const int count = column_count();
  out.reserve(count);
  // Assignment by name means that a repeated column name overwrites the earlier value, so joins
  // need an alias for each column they want to keep.
  for (int i = 0; i < count; ++i) out[column_name(i)] = column_value(i);
  return out;
}

SqliteConnection::SqliteConnection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                   Mode mode) {
  const int access = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Full mutex mode gives the connection the mutex that ConnectionMutexGuard locks, which is what
  // allows several threads to share it.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, access | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. The message is copied out of it
    // first, and it is then closed here because the destructor does not run after a throwing
    // constructor.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw_sqlite_error(rc, message + ": " + path.string());
  }
  // Makes calls return detailed codes, which is why throw_sqlite_error looks at the low byte.
  sqlite3_extended_result_codes(db_, 1);
  // A statement that meets a lock waits up to this long before it fails as busy.
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

SqliteConnection::~SqliteConnection() {
  // Statements still open would keep the connection alive after sqlite3_close_v2, which puts off
  // the real close until the last one is finalized.
  for (const auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

//! A statement taken for one run under the connection's mutex and kept again when the run ends,
//! whether it finished or threw.
class SqliteConnection::KeptStatement {
 public:
  // Members are initialized in the order of their declaration, so the mutex is held before the
  // cache is touched.
  KeptStatement(SqliteConnection& connection, std::string_view sql)
      : guard_(connection.db_), connection_(connection), sql_(sql), statement_(connection.take_statement(sql)) {}
  // Runs before the members are destroyed: the statement goes back into the cache while the lock
  // is held, and if it was not accepted, statement_ finalizes it before the guard lets go.
  ~KeptStatement() { connection_.keep_statement(sql_, statement_); }
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  SqliteStatement* operator->() { return &statement_; }

 private:
  ConnectionMutexGuard guard_;  // first: held until the statement is kept again
  SqliteConnection& connection_;
  // A view that is read again in the destructor, so the caller's SQL text must live as long as
  // this object.
  std::string_view sql_;
  SqliteStatement statement_;
};

// Looks the statement up by its exact SQL text. The entry is removed while in use, so a nested run
// of the same SQL prepares a second statement and does not disturb the first. The caller must hold
// the connection's mutex.
SqliteStatement SqliteConnection::take_statement(std::string_view sql) {
  if (const auto it = kept_.find(sql); it != kept_.end()) {
    sqlite3_stmt* statement = it->second;
    kept_.erase(it);
    return SqliteStatement(db_, statement);
  }
  sqlite3_stmt* statement = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for a long time and reused.
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (rc != SQLITE_OK) throw_from_db(db_, rc);
  return SqliteStatement(db_, statement);
}

void SqliteConnection::keep_statement(std::string_view sql, SqliteStatement& statement) noexcept {
  // A reset ends the statement's read of the database, so a kept statement never holds a
  // transaction open; the bound values are cleared so that no caller's text stays referenced.
  sqlite3_reset(statement.stmt_);
  sqlite3_clear_bindings(statement.stmt_);
  // The cache has a fixed size and takes one statement per SQL text; the second of two nested runs
  // to finish finds its place taken.
  if (kept_.size() >= kKeptStatements || kept_.contains(sql)) return;  // finalized with the object
  try {
    // Ownership is given up after the insertion has succeeded. If it throws, the object still owns
    // the statement and finalizes it.
    kept_.emplace(std::string(sql), statement.stmt_);
    statement.release();
  } catch (const std::bad_alloc&) {
    // Not kept: the statement is finalized with the object and prepared again next time.
  }
}

// Runs all the statements in the text, without parameters and without the cache. When one fails,
// those before it have already taken effect unless the script or the caller opened a transaction.
void SqliteConnection::exec_script(std::string_view sql) {
  char* error = nullptr;
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise.
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    // The error text is allocated by SQLite and has to be freed with its own function, after the
    // message has been copied.
    sqlite3_free(error);
    throw_sqlite_error(rc, message);
  }
}

std::vector<SqlRow> SqliteConnection::query(std::string_view sql, std::span<const SqlValue> params) {
  KeptStatement statement(*this, sql);
  statement->bind_all(params);
  std::vector<SqlRow> rows;
  while (statement->step()) rows.push_back(statement->row());
  return rows;
}

// Steps once at most, so further rows are not read; the reset on return ends the unfinished read.
std::optional<SqlRow> SqliteConnection::query_one(std::string_view sql, SqlParams params) {
  KeptStatement statement(*this, sql);
  statement->bind_all(std::span<const SqlValue>(params.begin(), params.size()));
  if (!statement->step()) return std::nullopt;
  return statement->row();
}

std::int64_t SqliteConnection::execute(std::string_view sql, std::span<const SqlValue> params) {
  KeptStatement statement(*this, sql);
  statement->bind_all(params);
  statement->run();
  // Still under the statement's lock, so the count is not another thread's. It concerns INSERT,
  // UPDATE and DELETE; after other statements SQLite leaves the previous count in place.
  return sqlite3_changes64(db_);
}

std::vector<std::string> SqliteConnection::table_columns(std::string_view table) {
  std::vector<std::string> names;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {table})) {
    names.emplace_back(row.at("name").as_string());
  }
  return names;
}

// SQLite turns autocommit off for as long as an explicit transaction is open.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Does nothing inside an open transaction. Calls are not counted, so the first commit or rollback
// ends the transaction for all callers.
void SqliteConnection::begin() {
  if (!in_transaction()) execute("BEGIN");
}

void SqliteConnection::commit() {
  if (in_transaction()) execute("COMMIT");
}

void SqliteConnection::rollback() {
  if (in_transaction()) execute("ROLLBACK");
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

SqliteRollbackGuard::~SqliteRollbackGuard() {
  // Set by release(), once the transaction has been committed or turned out to belong to someone
  // else.
  if (released_) return;
  try {
    connection_.rollback();
  } catch (const SqliteError&) {
    // The connection rolls back by itself when ROLLBACK cannot run; nothing more to undo.
  }
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection), rollback_(connection) {
  try {
    // IMMEDIATE takes the write lock at the start, so a busy database shows up here and not
    // halfway through the work. Running it directly and not through begin() makes it throw when a
    // transaction is already open.
    connection_.execute("BEGIN IMMEDIATE");
  } catch (...) {
    rollback_.release();  // a transaction that was open already is not this one to end
    throw;
  }
}

void SqliteTransaction::commit() {
  // If COMMIT throws, the guard is not released and the transaction is rolled back when this
  // object is destroyed.
  connection_.execute("COMMIT");
  rollback_.release();
}

}  // namespace rag
