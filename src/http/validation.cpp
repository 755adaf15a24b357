#include "http/validation.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>

namespace rag::http {
namespace {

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
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string t(s);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  std::size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  t = t.substr(b);
  if (!t.empty() && t[0] == '+') t = t.substr(1);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  const std::string t = lower(s);
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return false;
  return std::nullopt;
}

// Converts one value to the field's type; on failure appends an error and returns nullopt.
std::optional<boost::json::value> convert(const boost::json::value& v, const Field& f, boost::json::array loc,
                                          boost::json::array& errors) {
  if (v.is_null() && f.nullable) return boost::json::value(nullptr);
  switch (f.type) {
    case FieldType::kAny:
      return v;
    case FieldType::kString:
      if (v.is_string()) return v;
      errors.push_back(error_entry("string_type", loc, "Input should be a valid string", v));
      return std::nullopt;
    case FieldType::kInteger:
      if (v.is_int64() || v.is_uint64()) return v;
      if (v.is_double()) {
        const double d = v.get_double();
        if (std::isfinite(d) && d == std::floor(d)) return boost::json::value(static_cast<std::int64_t>(d));
        errors.push_back(error_entry("int_from_float", loc,
                                     "Input should be a valid integer, got a number with a fractional part", v));
        return std::nullopt;
      }
      if (v.is_string()) {
        if (auto i = parse_int(v.get_string())) return boost::json::value(*i);
        errors.push_back(error_entry("int_parsing", loc,
                                     "Input should be a valid integer, unable to parse string as an integer", v));
        return std::nullopt;
      }
      errors.push_back(error_entry("int_type", loc, "Input should be a valid integer", v));
      return std::nullopt;
    case FieldType::kNumber:
      if (v.is_number()) return boost::json::value(v.to_number<double>());
      if (v.is_string()) {
        if (auto d = parse_number(v.get_string())) return boost::json::value(*d);
        errors.push_back(error_entry("float_parsing", loc,
                                     "Input should be a valid number, unable to parse string as a number", v));
        return std::nullopt;
      }
      errors.push_back(error_entry("float_type", loc, "Input should be a valid number", v));
      return std::nullopt;
    case FieldType::kBoolean:
      if (v.is_bool()) return v;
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

boost::json::object bind_json_body(std::string_view body, const Schema& schema) {
  boost::json::array errors;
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
    const auto* v = in.if_contains(f.name);
    if (!v) {
      if (f.required) {
        errors.push_back(error_entry("missing", {"body", f.name}, "Field required", in));
      } else {
        out[f.name] = f.default_value;
      }
      continue;
    }
    if (auto converted = convert(*v, f, {"body", f.name}, errors)) out[f.name] = std::move(*converted);
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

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
    const boost::json::value raw = f.type == FieldType::kStringList ? boost::json::value(values) : values.back();
    if (auto converted = convert(raw, f, {"query", f.name}, errors)) out[f.name] = std::move(*converted);
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

}  // namespace rag::http
