// A thin RAII layer over the SQLite C API: one serialized-mode connection shared by threads,
// prepared statements with typed binding (those run through query/execute kept for the next run
// of the same text), columns read by type or whole rows as JSON objects keyed by column name, and
// explicit transactions.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace rag {

//! A failure reported by SQLite; result_code() is the extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int result_code) : std::runtime_error(message), result_code_(result_code) {}
  int result_code() const { return result_code_; }

 private:
  int result_code_;
};

//! A constraint violation (UNIQUE, NOT NULL, CHECK, ...): the database's integrity error.
class SqliteIntegrityError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

//! Bytes bound as a BLOB, stored and read back unchanged.
struct SqlBlob {
  std::string bytes;
};

//! One value bound to a statement parameter: null, integer, real, text or blob.
class SqlValue {
 public:
  using Variant = std::variant<std::nullptr_t, std::int64_t, double, std::string, SqlBlob>;

  SqlValue(std::nullptr_t = nullptr) : value_(nullptr) {}
  SqlValue(std::int64_t v) : value_(v) {}
  SqlValue(int v) : value_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : value_(v) {}
  SqlValue(std::string v) : value_(std::move(v)) {}
  SqlValue(std::string_view v) : value_(std::string(v)) {}
  SqlValue(const char* v) : value_(std::string(v)) {}
  SqlValue(SqlBlob v) : value_(std::move(v)) {}
  //! An empty optional binds null.
  template <class T>
  SqlValue(const std::optional<T>& v) : value_(nullptr) {
    if (v) *this = SqlValue(*v);
  }

  //! A JSON scalar as a parameter (booleans as 0/1); arrays and objects are refused.
  static SqlValue from_json(const boost::json::value& value);

  const Variant& get() const { return value_; }

 private:
  Variant value_;
};

using SqlParams = std::initializer_list<SqlValue>;
using SqlRow = boost::json::object;

//! A prepared statement owned by one thread at a time; finalized on destruction. Parameter
//! indexes count from 1, columns from 0.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  //! Binds a value to the 1-based parameter index.
  SqliteStatement& bind(int index, const SqlValue& value);
  //! Binds values to parameters 1..n in order.
  void bind_all(std::span<const SqlValue> values);
  //! Advances; true while a row is available, false when done. Throws SqliteError on failure.
  bool step();
  //! Runs a statement that returns no rows to its end.
  void run();
  //! Makes the statement ready to run again; bound values are kept.
  void reset();

  int column_count() const;
  std::string_view column_name(int index) const;
  bool is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  //! A column's bytes as stored (a BLOB unchanged); empty for NULL.
  std::string column_blob(int index) const;
  //! The current row's value of a column, by its result name; throws std::out_of_range if unknown.
  boost::json::value column(std::string_view name) const;
  //! The current row as an object keyed by result column name, in result order.
  SqlRow row() const;

 private:
  friend class SqliteConnection;
  //! Takes over a statement prepared elsewhere (a kept one).
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  //! Hands the statement back unfinalized; this object is left empty.
  sqlite3_stmt* release();

  boost::json::value column_value(int index) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

//! One open database connection in serialized threading mode. Each statement run through
//! query/execute holds the connection's mutex from preparation to the last row, so threads
//! sharing the connection never interleave inside one statement. Such statements, and those of
//! the transaction calls, are prepared once per text and kept reset between runs.
class SqliteConnection {
 public:
  enum class Mode { kReadWriteCreate, kReadOnly };
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

  //! Opens the database file (creating it when absent, unless read-only). busy_timeout bounds
  //! the wait for a lock held by another connection.
  explicit SqliteConnection(const std::filesystem::path& path,
                            std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout,
                            Mode mode = Mode::kReadWriteCreate);
  //! Opens an existing database file for reading only.
  static SqliteConnection open_read_only(const std::filesystem::path& path) {
    return SqliteConnection(path, kDefaultBusyTimeout, Mode::kReadOnly);
  }
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  //! Runs a script of one or more statements, discarding any rows.
  void exec_script(std::string_view sql);
  //! Runs one statement and returns all its rows.
  std::vector<SqlRow> query(std::string_view sql, std::span<const SqlValue> params = {});
  std::vector<SqlRow> query(std::string_view sql, SqlParams params) {
    return query(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
  //! Runs one statement and returns its first row, if any.
  std::optional<SqlRow> query_one(std::string_view sql, SqlParams params = {});
  //! Runs one statement that returns no rows; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, std::span<const SqlValue> params);
  std::int64_t execute(std::string_view sql, SqlParams params = {}) {
    return execute(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
  //! Prepares a statement for stepping by hand (the caller keeps it to one thread).
  SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }

  //! Names of a table's columns in table order (empty when the table does not exist).
  std::vector<std::string> table_columns(std::string_view table);
  //! True while an explicit transaction is open.
  bool in_transaction() const;
  //! Opens a (deferred) transaction unless one is open already.
  void begin();
  //! Commits the open transaction; does nothing without one.
  void commit();
  //! Rolls back the open transaction; does nothing without one.
  void rollback();
  //! Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const { return db_; }

  //! Most statement texts kept prepared; texts beyond them are prepared for each run.
  static constexpr std::size_t kKeptStatements = 64;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  class KeptStatement;

  //! The kept statement of a text, or a new one; the caller holds the connection's mutex.
  SqliteStatement take_statement(std::string_view sql);
  //! Resets a statement and keeps it for its text while there is room; finalizes it otherwise.
  void keep_statement(std::string_view sql, SqliteStatement& statement) noexcept;

  sqlite3* db_ = nullptr;
  //! Reset statements by their text; guarded by the connection's mutex. A statement in use is
  //! out of the map, so a nested run of the same text prepares its own.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> kept_;
};

//! Rolls back the connection's open transaction on scope exit unless the work was released.
class SqliteRollbackGuard {
 public:
  explicit SqliteRollbackGuard(SqliteConnection& connection) : connection_(connection) {}
  ~SqliteRollbackGuard();
  SqliteRollbackGuard(const SqliteRollbackGuard&) = delete;
  SqliteRollbackGuard& operator=(const SqliteRollbackGuard&) = delete;
  //! Marks the work done: the destructor leaves the connection alone.
  void release() { released_ = true; }

 private:
  SqliteConnection& connection_;
  bool released_ = false;
};

//! One explicit transaction (BEGIN IMMEDIATE, so the file's write lock is taken up front and a
//! transaction that reads before it writes cannot fail half-way on a lock upgrade). commit()
//! ends it; destruction without commit rolls it back.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& connection);
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void commit();

 private:
  SqliteConnection& connection_;
  SqliteRollbackGuard rollback_;
};

//! Throws the SqliteError (or SqliteIntegrityError) for a failed result code.
[[noreturn]] void throw_sqlite_error(int result_code, const std::string& message);

}  // namespace rag
