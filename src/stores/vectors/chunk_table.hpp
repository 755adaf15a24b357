// SQL over the vector store's row store shared by its files: the meta values it records, the
// chunk ids it holds, and lists of ids bound a slice at a time.
#pragma once

#include "stores/sqlite/sqlite_connection.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rag::chunk_table {

// Lists of ids are bound in slices of this many parameters, far below SQLite's limit.
constexpr std::size_t kIdsPerStatement = 500;

//! "?, ?, ..." with `count` parameters.
std::string placeholders(std::size_t count);

//! Runs `fn(slice)` over the ids in slices small enough to bind.
template <typename Fn>
void for_each_id_slice(const std::vector<std::string>& ids, Fn&& fn) {
  for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
    const std::size_t end = std::min(ids.size(), begin + kIdsPerStatement);
    fn(std::span<const std::string>(ids.data() + begin, end - begin));
  }
}

void bind_texts(SqliteStatement& statement, std::span<const std::string> texts, int first_index = 1);

//! A meta value; an empty text counts as absent.
std::optional<std::string> read_meta(SqliteConnection& db, const std::string& key);

std::optional<std::int64_t> parse_decimal(const std::optional<std::string>& text);

std::vector<std::int64_t> parse_free_rows(const std::optional<std::string>& text);

std::int64_t count_chunks(SqliteConnection& db);

//! Every chunk id, ascending.
std::vector<std::string> all_chunk_ids(SqliteConnection& db);

}  // namespace rag::chunk_table
