/*
 * Opens a database for one call, runs SQL through sqlite3_exec and closes it again on return or
 * exception. Both public functions go through run: with a vector, collect fills it row by row;
 * with null, result rows are dropped.
 */
#include "support/sqlite_rows.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace rag::test {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

std::unique_ptr<sqlite3, Closer> open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite usually gives a handle even when opening fails, so it is owned before rc is checked.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

int collect(void* out, int columns, char** values, char**) {
  SqlRow row;
  for (int i = 0; i < columns; ++i) row.emplace_back(values[i] ? values[i] : "NULL");
  static_cast<std::vector<SqlRow>*>(out)->push_back(std::move(row));
  return 0;
}

void run(const std::filesystem::path& path, const std::string& sql, std::vector<SqlRow>* rows) {
  const auto db = open(path);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), rows ? collect : nullptr, rows, &error) != SQLITE_OK) {
    // Copied first, since sqlite3_free releases the text.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql);
  }
}

}  // namespace

std::vector<SqlRow> sqlite_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<SqlRow> rows;
  run(db, sql, &rows);
  return rows;
}

void sqlite_exec(const std::filesystem::path& db, const std::string& sql) { run(db, sql, nullptr); }

}  // namespace rag::test
