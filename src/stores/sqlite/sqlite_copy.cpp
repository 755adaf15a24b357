/*
 * Copies a whole database through SQLite's backup API, from a connection already open or from a
 * path opened read-only for the purpose. The target connection lives only as long as the copy, and
 * failures surface as exceptions.
 */
#include "stores/sqlite/sqlite_copy.hpp"

#include "stores/sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <memory>

namespace rag {

void copy_database(SqliteConnection& source, const std::filesystem::path& dest) {
  if (std::filesystem::exists(dest)) throw SqliteError("copy target exists: " + dest.string(), SQLITE_CANTOPEN);
  SqliteConnection target(dest);
  // Declared after target so that it is destroyed first: SQLite requires the backup to be finished
  // before its destination connection closes.
  const std::unique_ptr<sqlite3_backup, decltype(&sqlite3_backup_finish)> backup(
      sqlite3_backup_init(target.handle(), "main", source.handle(), "main"), &sqlite3_backup_finish);
  if (!backup) throw_sqlite_error(sqlite3_extended_errcode(target.handle()), sqlite3_errmsg(target.handle()));
  // All pages in one step: one read transaction of the source from the first page to the last.
  const int stepped = sqlite3_backup_step(backup.get(), -1);
  if (stepped != SQLITE_DONE) throw_sqlite_error(stepped, "copy of a database to " + dest.string() + " failed");
}

void copy_database_file(const std::filesystem::path& source, const std::filesystem::path& dest) {
  SqliteConnection connection = SqliteConnection::open_read_only(source);
  copy_database(connection, dest);
}

}  // namespace rag
