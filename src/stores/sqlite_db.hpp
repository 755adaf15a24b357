// A small RAII layer over one SQLite connection: open, scripts, prepared statements with
// typed binds and column reads, and explicit transactions. Errors throw SqliteDbError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace rag {

//! A failed SQLite call; carries SQLite's result code.
class SqliteDbError : public std::runtime_error {
 public:
  SqliteDbError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

//! One prepared statement; finalized on destruction. Bind indexes count from 1, columns from 0.
class SqliteDbStatement {
 public:
  SqliteDbStatement(sqlite3* db, std::string_view sql);
  ~SqliteDbStatement();
  SqliteDbStatement(SqliteDbStatement&& other) noexcept;
  SqliteDbStatement& operator=(SqliteDbStatement&&) = delete;
  SqliteDbStatement(const SqliteDbStatement&) = delete;
  SqliteDbStatement& operator=(const SqliteDbStatement&) = delete;

  SqliteDbStatement& bind(int index, std::int64_t value);
  SqliteDbStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqliteDbStatement& bind(int index, double value);
  SqliteDbStatement& bind(int index, std::string_view text);
  SqliteDbStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqliteDbStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqliteDbStatement& bind_null(int index);

  //! Runs to the next row; true when a row is available, false when done.
  bool step();
  //! Runs a statement that returns no rows to its end.
  void run();
  //! Makes the statement ready to run again; binds are kept.
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

//! One connection, serialized threading mode by default so threads may share it.
class SqliteDb {
 public:
  enum class Mode { kReadWriteCreate, kReadOnly };

  explicit SqliteDb(const std::filesystem::path& path, Mode mode = Mode::kReadWriteCreate);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  //! Runs a script of one or more statements.
  void exec(std::string_view sql);
  //! Prepares one statement.
  SqliteDbStatement prepare(std::string_view sql);

  //! True while an explicit transaction is open on the connection.
  bool in_transaction() const;
  //! Opens a transaction unless one is open already.
  void begin();
  //! Commits the open transaction; does nothing without one.
  void commit();
  //! Rolls back the open transaction; does nothing without one.
  void rollback();
  //! Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

//! Rolls back the connection's open transaction on scope exit unless the work was committed.
class SqliteRollbackGuard {
 public:
  explicit SqliteRollbackGuard(SqliteDb& db) : db_(db) {}
  ~SqliteRollbackGuard();
  SqliteRollbackGuard(const SqliteRollbackGuard&) = delete;
  SqliteRollbackGuard& operator=(const SqliteRollbackGuard&) = delete;
  //! Marks the work done: the destructor leaves the connection alone.
  void release() { released_ = true; }

 private:
  SqliteDb& db_;
  bool released_ = false;
};

}  // namespace rag
