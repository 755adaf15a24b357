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
  explicit ConnectionMutexGuard(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionMutexGuard() { sqlite3_mutex_leave(mutex_); }
  ConnectionMutexGuard(const ConnectionMutexGuard&) = delete;
  ConnectionMutexGuard& operator=(const ConnectionMutexGuard&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

[[noreturn]] void throw_from_db(sqlite3* db, int result_code) {
  throw_sqlite_error(sqlite3_extended_errcode(db) != SQLITE_OK ? sqlite3_extended_errcode(db) : result_code,
                     sqlite3_errmsg(db));
}

}  // namespace

void throw_sqlite_error(int result_code, const std::string& message) {
  if ((result_code & 0xff) == SQLITE_CONSTRAINT) throw SqliteIntegrityError(message, result_code);
  throw SqliteError(message, result_code);
}

SqlValue SqlValue::from_json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return static_cast<std::int64_t>(value.get_bool() ? 1 : 0);
    case boost::json::kind::int64:
      return value.get_int64();
    case boost::json::kind::uint64:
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

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  ConnectionMutexGuard guard(db_);
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_from_db(db_, rc);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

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
          rc = sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        } else {
          rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value.get());
  if (rc != SQLITE_OK) throw_sqlite_error(rc, sqlite3_errstr(rc));
  return *this;
}

void SqliteStatement::bind_all(std::span<const SqlValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool SqliteStatement::step() {
  ConnectionMutexGuard guard(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_from_db(db_, rc);
}

void SqliteStatement::run() {
  while (step()) {}
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

bool SqliteStatement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double SqliteStatement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string SqliteStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string SqliteStatement::column_blob(int index) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  if (!bytes) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view SqliteStatement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

boost::json::value SqliteStatement::column_value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_NULL:
      return nullptr;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return boost::json::string(std::string_view(text ? text : "", sqlite3_column_bytes(stmt_, index)));
    }
  }
}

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
  for (int i = 0; i < count; ++i) out[column_name(i)] = column_value(i);
  return out;
}

SqliteConnection::SqliteConnection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                   Mode mode) {
  const int access = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, access | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw_sqlite_error(rc, message + ": " + path.string());
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::exec_script(std::string_view sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw_sqlite_error(rc, message);
  }
}

std::vector<SqlRow> SqliteConnection::query(std::string_view sql, std::span<const SqlValue> params) {
  ConnectionMutexGuard guard(db_);
  SqliteStatement statement(db_, sql);
  statement.bind_all(params);
  std::vector<SqlRow> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::optional<SqlRow> SqliteConnection::query_one(std::string_view sql, SqlParams params) {
  ConnectionMutexGuard guard(db_);
  SqliteStatement statement(db_, sql);
  statement.bind_all(std::span<const SqlValue>(params.begin(), params.size()));
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

std::int64_t SqliteConnection::execute(std::string_view sql, std::span<const SqlValue> params) {
  ConnectionMutexGuard guard(db_);
  SqliteStatement statement(db_, sql);
  statement.bind_all(params);
  while (statement.step()) {}
  return sqlite3_changes64(db_);
}

std::vector<std::string> SqliteConnection::table_columns(std::string_view table) {
  std::vector<std::string> names;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {table})) {
    names.emplace_back(row.at("name").as_string());
  }
  return names;
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::begin() {
  if (!in_transaction()) exec_script("BEGIN");
}

void SqliteConnection::commit() {
  if (in_transaction()) exec_script("COMMIT");
}

void SqliteConnection::rollback() {
  if (in_transaction()) exec_script("ROLLBACK");
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

SqliteRollbackGuard::~SqliteRollbackGuard() {
  if (released_) return;
  try {
    connection_.rollback();
  } catch (const SqliteError&) {
    // The connection rolls back by itself when ROLLBACK cannot run; nothing more to undo.
  }
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection), rollback_(connection) {
  try {
    connection_.exec_script("BEGIN IMMEDIATE");
  } catch (...) {
    rollback_.release();  // a transaction that was open already is not this one to end
    throw;
  }
}

void SqliteTransaction::commit() {
  connection_.exec_script("COMMIT");
  rollback_.release();
}

}  // namespace rag
