/*
 * Wraps the SQLite C API so that failed calls become SqliteDbError with SQLite's message and code.
 * A connection prepares statements, which are bound, stepped and read column by column, then reset
 * for another run. Statements borrow the connection's raw handle. The transaction calls ask SQLite
 * itself for the current state instead of tracking it, and the rollback guard relies on that to be
 * harmless when nothing is open.
 */
#include "stores/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace rag {

namespace {

// sqlite3_errmsg describes the connection's most recent call, so this must run before anything
// else uses the connection.
[[noreturn]] void fail(sqlite3* db, int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteDbError(message, code);
}

void check(sqlite3* db, int code, std::string_view what) {
  if (code != SQLITE_OK) fail(db, code, what);
}

}  // namespace

// The length is passed, so sql need not end in a null character. The tail pointer is null: only
// the first statement of the text is compiled.
SqliteDbStatement::SqliteDbStatement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr),
        "prepare");
}

SqliteDbStatement::~SqliteDbStatement() { sqlite3_finalize(stmt_); }

// Emptying the source leaves one owner; finalizing its null pointer later does nothing.
SqliteDbStatement::SqliteDbStatement(SqliteDbStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteDbStatement& SqliteDbStatement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

SqliteDbStatement& SqliteDbStatement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}

SqliteDbStatement& SqliteDbStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // step().
  check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "bind");
  return *this;
}

SqliteDbStatement& SqliteDbStatement::bind_null(int index) {
  check(db_, sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

// ROW and DONE are both successes but neither is SQLITE_OK, so check() cannot be used here.
bool SqliteDbStatement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(db_, code, "step");
}

void SqliteDbStatement::run() {
  while (step()) {
  }
}

// The result is ignored because sqlite3_reset only repeats the error of the last step, which
// step() has already thrown.
void SqliteDbStatement::reset() { sqlite3_reset(stmt_); }

int SqliteDbStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteDbStatement::column_name(int column) const { return sqlite3_column_name(stmt_, column); }

bool SqliteDbStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t SqliteDbStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteDbStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqliteDbStatement::column_text(int column) const {
  // The text is fetched before its byte count, since the fetch may convert the value and change
  // its size. A null pointer, as for SQL NULL, becomes an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

SqliteDb::SqliteDb(const std::filesystem::path& path, Mode mode) {
  const int flags = SQLITE_OPEN_FULLMUTEX |
                    (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    // The message is copied before the close because it belongs to the handle. SQLite usually
    // hands out a handle even when opening fails, and the destructor does not run for a
    // constructor that throws.
    const std::string message = "open " + path.string() + ": " +
                                (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    sqlite3_close(db_);
    throw SqliteDbError(message, code);
  }
  sqlite3_busy_timeout(db_, 5000);
}

// With close_v2, a connection that still has unfinalized statements is freed only once the last of
// them is finalized.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

void SqliteDb::exec(std::string_view sql) {
  const std::string script(sql);
  check(db_, sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr), "exec");
}

SqliteDbStatement SqliteDb::prepare(std::string_view sql) { return SqliteDbStatement(db_, sql); }

bool SqliteDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// SQLite refuses BEGIN inside a transaction, so a nested call joins the open one, and the first
// commit() then ends it for both.
void SqliteDb::begin() {
  if (!in_transaction()) exec("BEGIN");
}

void SqliteDb::commit() {
  if (in_transaction()) exec("COMMIT");
}

void SqliteDb::rollback() {
  if (in_transaction()) exec("ROLLBACK");
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

SqliteRollbackGuard::~SqliteRollbackGuard() {
  if (released_) return;
  // An exception leaving a destructor would end the program, so a failed rollback is swallowed.
  try {
    db_.rollback();
  } catch (const SqliteDbError&) {
    // The connection rolls back by itself when ROLLBACK cannot run; nothing more to undo.
  }
}

}  // namespace rag
