/*
 * Small helpers over the meta and chunks tables. Text lists are bound to generated placeholders,
 * and meta values are read as optional text that the parsers turn into numbers or row lists, with
 * absent text passing through as an empty result.
 */
#include "stores/vectors/chunk_table.hpp"

#include "stores/vectors/vector_records.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <system_error>

namespace rag::chunk_table {

namespace json = boost::json;

// A count of 3 gives "?, ?, ?"; 0 gives an empty text.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// With first_index 2, three texts fill parameters 2, 3 and 4, leaving parameter 1 to the caller.
void bind_texts(SqliteStatement& statement, std::span<const std::string> texts, int first_index) {
  for (std::size_t i = 0; i < texts.size(); ++i) statement.bind(first_index + static_cast<int>(i), texts[i]);
}

std::optional<std::string> read_meta(SqliteConnection& db, const std::string& key) {
  SqliteStatement statement = db.prepare("SELECT value FROM meta WHERE key = ?");
  statement.bind(1, key);
  if (!statement.step()) return std::nullopt;
  std::string value = statement.column_text(0);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be the number: "12x" parses 12 but stops at the x and is refused, as are
  // an empty text and a value beyond 64 bits.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<std::int64_t> parse_free_rows(const std::optional<std::string>& text) {
  std::vector<std::int64_t> rows;
  if (!text) return rows;
  // Elements that are not integers are skipped.
  for (const json::value& element : parse_stored_list(*text)) {
    if (element.is_int64()) rows.push_back(element.get_int64());
    if (element.is_uint64()) rows.push_back(static_cast<std::int64_t>(element.get_uint64()));
  }
  return rows;
}

std::int64_t count_chunks(SqliteConnection& db) {
  SqliteStatement statement = db.prepare("SELECT COUNT(*) FROM chunks");
  // COUNT(*) without grouping yields one row even for an empty table, so the result of step() is
  // not tested.
  statement.step();
  return statement.column_int64(0);
}

std::vector<std::string> all_chunk_ids(SqliteConnection& db) {
  std::vector<std::string> ids;
  SqliteStatement statement = db.prepare("SELECT id FROM chunks ORDER BY id");
  while (statement.step()) ids.push_back(statement.column_text(0));
  return ids;
}

}  // namespace rag::chunk_table
