// Copying a live database with SQLite's online backup: one pass inside one read transaction of
// the source, so the copy is the database as of one commit however the source is written meanwhile.
#pragma once

#include <filesystem>

namespace rag {

class SqliteConnection;

//! Writes the database of `source` (its main schema) to `dest`, a file that must not exist yet;
//! the copy is committed and synced before this returns. Throws SqliteError on failure.
void copy_database(SqliteConnection& source, const std::filesystem::path& dest);

//! copy_database from a read-only connection of its own to the database file at `source`.
void copy_database_file(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace rag
