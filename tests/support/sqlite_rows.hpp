// Direct reads (and test-only writes) of the SQLite files the service keeps, for end-to-end
// tests that check what was stored. NULL columns read as "NULL".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rag::test {

using SqlRow = std::vector<std::string>;

//! Every row of a query, columns as text; throws on an SQL error.
std::vector<SqlRow> sqlite_rows(const std::filesystem::path& db, const std::string& sql);

//! Runs statements (waiting while the service holds a lock); throws on an SQL error.
void sqlite_exec(const std::filesystem::path& db, const std::string& sql);

}  // namespace rag::test
