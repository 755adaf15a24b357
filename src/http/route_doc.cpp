/*
 * Builds the JSON schema fragments and answer records that routes attach to their RouteDoc. The
 * answer helpers stack: internal_error_answer fills in error_answer, which fills in json_answer,
 * which stores only a reference made by schema_ref. The name in that reference is not looked up
 * here, so it must equal one given to Router::add_schema.
 */
#include "http/route_doc.hpp"

namespace rag::http {

boost::json::object schema_ref(std::string_view name) {
  std::string ref = "#/components/schemas/";
  ref += name;
  return {{"$ref", ref}};
}

boost::json::object typed(std::string_view type, std::string_view description) {
  boost::json::object schema{{"type", type}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// Moves the description outside the alternatives so that it covers both:
// {"type":"string","description":"x"} becomes
// {"description":"x","anyOf":[{"type":"string"},{"type":"null"}]}.
boost::json::object or_null(boost::json::object schema) {
  boost::json::object out;
  if (const auto* description = schema.if_contains("description")) {
    // Copy before erasing, since the pointer refers into schema.
    out["description"] = *description;
    schema.erase("description");
  }
  out["anyOf"] = boost::json::array{std::move(schema), {{"type", "null"}}};
  return out;
}

boost::json::object object_schema(std::string_view description, boost::json::object properties,
                                  const std::vector<std::string_view>& required) {
  boost::json::object schema{{"type", "object"}};
  if (!description.empty()) schema["description"] = description;
  boost::json::array names;
  for (const auto name : required) names.emplace_back(name);
  // With nothing required the key is left out, not written as an empty array.
  if (!names.empty()) schema["required"] = std::move(names);
  schema["properties"] = std::move(properties);
  return schema;
}

AnswerDoc json_answer(unsigned status, std::string description, std::string_view schema_name,
                      std::vector<HeaderDoc> headers) {
  return {status, std::move(description), "application/json", schema_ref(schema_name), std::move(headers)};
}

AnswerDoc error_answer(unsigned status, std::string description) {
  return json_answer(status, std::move(description), "ErrorBody");
}

AnswerDoc internal_error_answer() { return error_answer(500, "An unexpected failure; detail holds its message"); }

}  // namespace rag::http
