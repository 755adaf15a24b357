/*
 * Builds the text of an index entry by appending metadata to the content, with JSON values turned
 * into text and tested for emptiness by Python's rules. Changing either rule changes which tokens
 * new entries get, while entries already saved keep theirs.
 */
#include "stores/keyword/bm25_entry_text.hpp"

#include "base/py_json.hpp"

namespace rag {
namespace {

// The text Python's str() gives for a decoded JSON value.
std::string python_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::double_:
      return pyjson::float_repr(value.get_double());
    case boost::json::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case boost::json::kind::null:
      return "None";
    // Arrays and objects arrive here and are written as JSON, so a list of authors is added as one
    // piece with its brackets and quotes.
    default:
      return pyjson::dumps(value, {.ensure_ascii = false});
  }
}

// Python truthiness of a decoded JSON value.
bool truthy(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      // NaN compares unequal to 0 and so counts as true, as in Python; -0.0 counts as false.
      return value.get_double() != 0;
    case boost::json::kind::string:
      return !value.get_string().empty();
    case boost::json::kind::array:
      return !value.get_array().empty();
    case boost::json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

}  // namespace

std::string bm25_entry_text(std::string_view content, const boost::json::object* meta) {
  std::string text(content);
  if (!meta || meta->empty()) return text;
  const auto append = [&](const boost::json::value& value) {
    text += ' ';
    text += python_text(value);
  };
  for (const char* field : {"title", "authors"}) {
    if (const auto* value = meta->if_contains(field); value && truthy(*value)) append(*value);
  }
  // Tested for null and not with truthy(), which would drop a year of 0: content c with an empty
  // title, year 0 and keywords x and y gives "c 0 x y".
  if (const auto* year = meta->if_contains("year"); year && !year->is_null()) append(*year);
  if (const auto* keywords = meta->if_contains("keywords"); keywords && truthy(*keywords)) {
    if (keywords->is_array()) {
      // Elements are not tested one by one: an empty keyword still adds its blank, and a null one
      // adds None.
      for (const auto& keyword : keywords->get_array()) append(keyword);
    } else {
      append(*keywords);
    }
  }
  return text;
}

}  // namespace rag
