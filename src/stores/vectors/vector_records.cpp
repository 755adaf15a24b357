/*
 * Turns loosely typed JSON metadata into the typed chunk record and back. metadata_from_map reads
 * each field through text_field or int_field, which rest on value_to_text and safe_int, and passes
 * the two list fields through value_as_list. Scalars fall back to defaults or 0, while a malformed
 * list throws. stored_list_text and parse_stored_list convert lists to and from their column text.
 */
#include "stores/vectors/vector_records.hpp"

#include "base/py_json.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace rag {

namespace {

namespace json = boost::json;

//! Integer from a text of decimal digits with an optional sign, surrounding blanks allowed.
std::int64_t integer_from_text(std::string_view raw) {
  const std::string text = utf8::trim(raw);
  std::string_view digits = text;
  // from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "42" gives 42, but "42.5", "42a", an empty text and a number
  // beyond 64 bits all give 0.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

double float_from_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::double_:
      return value.get_double();
    case json::kind::bool_:
      return value.get_bool() ? 1.0 : 0.0;
    case json::kind::string: {
      const std::string text = utf8::trim(value.get_string());
      std::size_t used = 0;
      try {
        const double parsed = std::stod(text, &used);
        // stod stops at the first character it cannot use, so "1.5x" parses as 1.5 with used at 3
        // of 4 and is refused. Its own exceptions, for empty or out-of-range text, end in the same
        // invalid_argument below.
        if (used == text.size()) return parsed;
      } catch (const std::exception&) {}
      throw std::invalid_argument("could not convert string to float: " + text);
    }
    default:
      throw std::invalid_argument("bbox element is not a number");
  }
}

std::string text_field(const json::object& metadata, std::string_view key, const char* fallback) {
  const json::value* value = metadata.if_contains(key);
  // Null is caught before value_to_text, which would store the word "None"; an empty string is a
  // value and does not get the fallback.
  if (!value || value->is_null()) return fallback;
  return value_to_text(*value);
}

std::int64_t int_field(const json::object& metadata, std::string_view key) {
  const json::value* value = metadata.if_contains(key);
  return value ? safe_int(*value) : 0;
}

}  // namespace

json::object ChunkMetadata::to_json() const {
  return json::object{{"paper_id", paper_id},
                      {"chunk_index", chunk_index},
                      {"source_page", source_page},
                      {"section_title", section_title},
                      {"chunk_type", chunk_type},
                      {"file_hash", file_hash},
                      {"year", year},
                      {"heading_path", heading_path},
                      {"block_type", block_type},
                      {"bbox", bbox},
                      {"image_refs", image_refs}};
}

std::int64_t safe_int(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64:
      return value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? 0
                 : static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      const double truncated = std::trunc(value.get_double());
      // Casting a double outside the int64 range is undefined, so the limit sits just below 2^63
      // (about 9.223e18). NaN and infinities also give 0, and -3.7 has already become -3.
      if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(truncated);
    }
    case json::kind::bool_:
      return value.get_bool() ? 1 : 0;
    case json::kind::string:
      return integer_from_text(value.get_string());
    default:
      return 0;
  }
}

// Strings come back without JSON quotes, and null and booleans take Python's spelling; integers,
// arrays and objects fall to the default branch as JSON text.
std::string value_to_text(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::null:
      return "None";
    case json::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case json::kind::double_:
      return pyjson::float_repr(value.get_double());
    default:
      return pyjson::dumps(value);
  }
}

// An absent or null chunk_type becomes "chunk", and a year of "2021" becomes 2021. Keys not read
// here are ignored.
ChunkMetadata metadata_from_map(const json::object& metadata) {
  ChunkMetadata record;
  record.paper_id = text_field(metadata, "paper_id", "");
  record.chunk_type = text_field(metadata, "chunk_type", "chunk");
  record.chunk_index = int_field(metadata, "chunk_index");
  record.source_page = int_field(metadata, "source_page");
  record.section_title = text_field(metadata, "section_title", "");
  record.file_hash = text_field(metadata, "file_hash", "");
  record.year = int_field(metadata, "year");
  record.heading_path = text_field(metadata, "heading_path", "");
  record.block_type = text_field(metadata, "block_type", "paragraph");
  // An absent or null bbox leaves the list empty. Another non-list, or an element float_from_value
  // cannot convert, throws, so no partial record is returned.
  if (const json::value* bbox = metadata.if_contains("bbox")) {
    for (const json::value& element : value_as_list(*bbox)) record.bbox.emplace_back(float_from_value(element));
  }
  if (const json::value* refs = metadata.if_contains("image_refs")) {
    // Elements bypass text_field, so a null inside image_refs becomes the text "None".
    for (const json::value& element : value_as_list(*refs)) record.image_refs.emplace_back(value_to_text(element));
  }
  return record;
}

std::string stored_list_text(const json::array& list) { return pyjson::dumps(list); }

// Strict where parse_stored_list is lenient: a bare string is refused, not wrapped into a list of
// one.
json::array value_as_list(const json::value& value) {
  if (value.is_null()) return {};
  if (value.is_array()) return value.get_array();
  throw std::invalid_argument("expected a list, got " + pyjson::dumps(value));
}

// Text that does not parse and valid JSON of another kind, such as "{}", both end in the empty
// list, so one bad column value does not make a read throw.
json::array parse_stored_list(const std::string& text) {
  try {
    json::value parsed = pyjson::loads(text);
    if (parsed.is_array()) return std::move(parsed.get_array());
  } catch (const std::exception&) {}
  return {};
}

}  // namespace rag
