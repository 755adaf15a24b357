/*
 * Checks request input against a Schema and converts it to the declared types. Both binders walk
 * the schema field by field, fill in defaults for absent optional fields and hand present values
 * to convert, which passes integers on to to_int64. Failures do not stop the walk: they gather in
 * one errors array, thrown as a single ValidationError at the end, so a client learns of all its
 * bad fields at once. A body that is blank, unparsable or no object is refused before the walk.
 * The output object is returned only when the array stayed empty.
 */
#include "http/validation.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace rag::http {
namespace {

// Builds one element of the 422 detail list. loc is the path to the value, such as ["body",
// "tags", 1], and input echoes what was received.
boost::json::object error_entry(std::string_view type, boost::json::array loc, std::string_view msg,
                                boost::json::value input) {
  boost::json::object e;
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = std::move(input);
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses a whole decimal integer, white space around it and a leading "+" allowed. The result
// is errc::invalid_argument for text that is no integer and errc::result_out_of_range for an
// integer beyond 64 bits.
std::errc parse_int(std::string_view s, std::int64_t& value) {
  std::string t(s);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  std::size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  t = t.substr(b);
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (!t.empty() && t[0] == '+') t = t.substr(1);
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Syntax is checked before range. For too many digits from_chars still moves past all of them,
  // so "99999999999999999999" comes back as out of range, while the same digits followed by "x"
  // are no integer.
  if (t.empty() || p != t.data() + t.size()) return std::errc::invalid_argument;
  return ec;
}

// Parses text as a double and wants strtod to use it up to the end, so "1.5x" gives nullopt.
// Overflowing text such as "1e400" and "nan" do give a value here; convert refuses them afterwards
// as not finite.
std::optional<double> parse_number(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Ignores case, so "TRUE" and "On" are true. Other text, the empty string included, gives nullopt.
std::optional<bool> parse_bool(std::string_view s) {
  const std::string t = lower(s);
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return false;
  return std::nullopt;
}

// The error of a number that is not finite (an overflowing literal such as 1e400, or "nan").
boost::json::object not_finite_error(boost::json::array loc, boost::json::value input) {
  return error_entry("finite_number", std::move(loc), "Input should be a finite number", std::move(input));
}

// The error of an integer beyond the 64 bits of every integer field: above the largest value
// when above is true, else below the smallest.
boost::json::object int64_range_error(bool above, boost::json::array loc, boost::json::value input) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  boost::json::object e =
      above ? error_entry("less_than_equal", std::move(loc),
                          "Input should be less than or equal to " + std::to_string(kMax), std::move(input))
            : error_entry("greater_than_equal", std::move(loc),
                          "Input should be greater than or equal to " + std::to_string(kMin), std::move(input));
  // ctx repeats the bound as a number, so that a client need not take it out of the message.
  e["ctx"] = above ? boost::json::object{{"le", kMax}} : boost::json::object{{"ge", kMin}};
  return e;
}

// Converts a value to a 64-bit integer field: integers in range, integral floats in range and
// decimal text; on failure appends an error and returns nullopt.
std::optional<boost::json::value> to_int64(const boost::json::value& v, const boost::json::array& loc,
                                           boost::json::array& errors) {
  // 2^63 is exact as a double, whereas the largest int64, 2^63 - 1, is not and would round up to
  // it. The range test below therefore refuses d >= 2^63 but accepts -2^63, which is a valid
  // int64.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (v.is_int64()) return v;
  if (v.is_uint64()) {
    // Unsigned values that fit are stored as int64, so a bound integer has one representation
    // whatever kind it arrived as.
    if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return boost::json::value(static_cast<std::int64_t>(v.get_uint64()));
    errors.push_back(int64_range_error(true, loc, v));
    return std::nullopt;
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // Must come before the floor test: infinity equals its own floor and would be reported as a
    // range error, and NaN equals nothing and would be reported as having a fraction.
    if (!std::isfinite(d)) {
      errors.push_back(not_finite_error(loc, v));
    } else if (d != std::floor(d)) {
      errors.push_back(error_entry("int_from_float", loc,
                                   "Input should be a valid integer, got a number with a fractional part", v));
    } else if (d >= kTwoTo63 || d < -kTwoTo63) {
      errors.push_back(int64_range_error(d > 0, loc, v));
    } else {
      // The value is whole and in range by now, so the cast is exact: 3.0 becomes 3, while 3.5 was
      // refused above.
      return boost::json::value(static_cast<std::int64_t>(d));
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    std::int64_t parsed = 0;
    const std::errc ec = parse_int(v.get_string(), parsed);
    if (ec == std::errc()) return boost::json::value(parsed);
    if (ec == std::errc::result_out_of_range) {
      // An out-of-range result means the text was a well-formed integer, so a '-' in it can only
      // be its sign and tells which bound was passed.
      const bool negative = v.get_string().find('-') != boost::json::string::npos;
      errors.push_back(int64_range_error(!negative, loc, v));
    } else {
      errors.push_back(
          error_entry("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", v));
    }
    return std::nullopt;
  }
  errors.push_back(error_entry("int_type", loc, "Input should be a valid integer", v));
  return std::nullopt;
}

// Converts one value to the field's type; on failure appends an error and returns nullopt.
std::optional<boost::json::value> convert(const boost::json::value& v, const Field& f, const boost::json::array& loc,
                                          boost::json::array& errors) {
  // Null for a nullable field skips the type checks. For other fields it falls through to the
  // switch and gets the type's own error, except for kAny, which takes it as it is.
  if (v.is_null() && f.nullable) return boost::json::value(nullptr);
  switch (f.type) {
    case FieldType::kAny:
      return v;
    case FieldType::kString:
      if (v.is_string()) return v;
      errors.push_back(error_entry("string_type", loc, "Input should be a valid string", v));
      return std::nullopt;
    case FieldType::kInteger:
      return to_int64(v, loc, errors);
    case FieldType::kNumber: {
      std::optional<double> number;
      if (v.is_number()) {
        // Integers become doubles too, so 3 is bound as 3.0 and integers beyond 2^53 may be
        // rounded.
        number = v.to_number<double>();
      } else if (v.is_string()) {
        number = parse_number(v.get_string());
        if (!number) {
          errors.push_back(error_entry("float_parsing", loc,
                                       "Input should be a valid number, unable to parse string as a number", v));
          return std::nullopt;
        }
      } else {
        errors.push_back(error_entry("float_type", loc, "Input should be a valid number", v));
        return std::nullopt;
      }
      // Numbers and parsed strings share this check, so no infinity or NaN is bound to a number
      // field.
      if (std::isfinite(*number)) return boost::json::value(*number);
      errors.push_back(not_finite_error(loc, v));
      return std::nullopt;
    }
    case FieldType::kBoolean:
      if (v.is_bool()) return v;
      // Only the integers 0 and 1 stand for booleans. The number 2 ends in bool_type, the string
      // "2" in bool_parsing.
      if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return boost::json::value(v.get_int64() == 1);
      if (v.is_string()) {
        if (auto b = parse_bool(v.get_string())) return boost::json::value(*b);
        errors.push_back(
            error_entry("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v));
        return std::nullopt;
      }
      errors.push_back(error_entry("bool_type", loc, "Input should be a valid boolean", v));
      return std::nullopt;
    case FieldType::kObject:
      if (v.is_object()) return v;
      errors.push_back(error_entry("dict_type", loc, "Input should be a valid dictionary", v));
      return std::nullopt;
    case FieldType::kStringList: {
      if (!v.is_array()) {
        errors.push_back(error_entry("list_type", loc, "Input should be a valid list", v));
        return std::nullopt;
      }
      boost::json::array out;
      bool ok = true;
      std::size_t i = 0;
      // Goes on after a bad item so that each one gets its own error, located by index: a number
      // in second place of "tags" is reported at [..., "tags", 1].
      for (const auto& item : v.get_array()) {
        boost::json::array item_loc = loc;
        item_loc.push_back(static_cast<std::int64_t>(i++));
        if (item.is_string()) {
          out.push_back(item);
        } else {
          errors.push_back(error_entry("string_type", item_loc, "Input should be a valid string", item));
          ok = false;
        }
      }
      if (!ok) return std::nullopt;
      return boost::json::value(std::move(out));
    }
  }
  return std::nullopt;
}

}  // namespace

// Throws ValidationError on failure. The three checks ahead of the field loop throw at once,
// because without an object there are no fields to look at.
boost::json::object bind_json_body(std::string_view body, const Schema& schema) {
  boost::json::array errors;
  // A body of nothing but JSON white space is reported as missing, not as a syntax error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    errors.push_back(error_entry("missing", {"body"}, "Field required", nullptr));
    throw ValidationError(std::move(errors));
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec) {
    boost::json::object entry = error_entry("json_invalid", {"body", 0}, "JSON decode error", boost::json::object());
    entry["ctx"] = boost::json::object{{"error", ec.message()}};
    errors.push_back(std::move(entry));
    throw ValidationError(std::move(errors));
  }
  if (!parsed.is_object()) {
    errors.push_back(error_entry("model_attributes_type", {"body"},
                                 "Input should be a valid dictionary or object to extract fields from", parsed));
    throw ValidationError(std::move(errors));
  }
  const auto& in = parsed.get_object();
  boost::json::object out;
  for (const Field& f : schema) {
    // A key present with null is not absent: it goes to convert, and the default is not used for
    // it.
    const auto* v = in.if_contains(f.name);
    if (!v) {
      if (f.required) {
        // The input of a missing body field is the whole object received, since the field has no
        // value to show.
        errors.push_back(error_entry("missing", {"body", f.name}, "Field required", in));
      } else {
        // Defaults are copied as declared and do not pass through convert, so a schema must give
        // them in the type its handler expects.
        out[f.name] = f.default_value;
      }
      continue;
    }
    // convert appends an error whenever it refuses a value; that keeps a field left out here from
    // going unnoticed at the check below.
    if (auto converted = convert(*v, f, {"body", f.name}, errors)) out[f.name] = std::move(*converted);
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

// Query values reach convert as strings, so numbers and booleans are bound by the text rules: "1"
// is true for a boolean field. A kObject field cannot be met from a query.
boost::json::object bind_query(const std::vector<std::pair<std::string, std::string>>& query, const Schema& schema) {
  boost::json::array errors;
  boost::json::object out;
  for (const Field& f : schema) {
    boost::json::array values;
    for (const auto& [k, v] : query)
      if (k == f.name) values.emplace_back(v);
    if (values.empty()) {
      if (f.required) {
        errors.push_back(error_entry("missing", {"query", f.name}, "Field required", nullptr));
      } else {
        out[f.name] = f.default_value;
      }
      continue;
    }
    // For a single-valued field the last occurrence wins: a=1&a=2 binds 2. A list field gets all
    // of them in query order, even when there is just one.
    const boost::json::value raw = f.type == FieldType::kStringList ? boost::json::value(values) : values.back();
    if (auto converted = convert(raw, f, {"query", f.name}, errors)) out[f.name] = std::move(*converted);
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

}  // namespace rag::http
