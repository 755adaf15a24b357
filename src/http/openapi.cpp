#include "http/openapi.hpp"

#include <boost/beast/http/verb.hpp>

#include <cctype>

namespace rag::http {

namespace json = boost::json;

namespace {

json::object schema_of(FieldType type) {
  switch (type) {
    case FieldType::kString: return {{"type", "string"}};
    case FieldType::kInteger: return {{"type", "integer"}};
    case FieldType::kNumber: return {{"type", "number"}};
    case FieldType::kBoolean: return {{"type", "boolean"}};
    case FieldType::kStringList: return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldType::kObject: return {{"type", "object"}};
    case FieldType::kAny: return {};
  }
  return {};
}

json::object field_schema(const Field& f) {
  json::object s = schema_of(f.type);
  if (f.nullable) s = {{"anyOf", json::array{s, {{"type", "null"}}}}};
  if (!f.default_value.is_null()) s["default"] = f.default_value;
  return s;
}

std::string lower_method(boost::beast::http::verb v) {
  std::string m(boost::beast::http::to_string(v));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

json::object error_response(const char* description) {
  json::object detail_schema{{"type", "object"}, {"properties", {{"detail", json::object{}}}}};
  json::object content{{"application/json", {{"schema", detail_schema}}}};
  return {{"description", description}, {"content", content}};
}

}  // namespace

json::object openapi_document(const Router& router, const std::string& title, const std::string& version) {
  json::object paths;
  for (const Route& r : router.routes()) {
    json::object op;
    if (!r.name.empty()) op["operationId"] = r.name;
    json::array parameters;
    for (std::size_t pos = r.pattern.find('{'); pos != std::string::npos; pos = r.pattern.find('{', pos + 1)) {
      const auto end = r.pattern.find('}', pos);
      parameters.push_back(json::object{{"name", r.pattern.substr(pos + 1, end - pos - 1)},
                                        {"in", "path"},
                                        {"required", true},
                                        {"schema", {{"type", "string"}}}});
    }
    for (const Field& f : r.query) {
      parameters.push_back(
          json::object{{"name", f.name}, {"in", "query"}, {"required", f.required}, {"schema", field_schema(f)}});
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (r.json_body) {
      json::object properties;
      json::array required;
      for (const Field& f : *r.json_body) {
        properties[f.name] = field_schema(f);
        if (f.required) required.emplace_back(f.name);
      }
      json::object schema{{"type", "object"}, {"properties", properties}};
      if (!required.empty()) schema["required"] = required;
      json::object content{{"application/json", {{"schema", schema}}}};
      op["requestBody"] = {{"required", true}, {"content", content}};
    } else if (r.body_mode == BodyMode::kStreamed) {
      json::object file{{"type", "string"}, {"format", "binary"}};
      json::object properties{{"file", file}};
      json::object schema{{"type", "object"}, {"properties", properties}, {"required", json::array{"file"}}};
      json::object content{{"multipart/form-data", {{"schema", schema}}}};
      op["requestBody"] = {{"required", true}, {"content", content}};
    }
    json::object responses;
    responses["200"] = json::object{{"description", "Successful Response"}};
    responses["422"] = error_response("Validation Error");
    responses["default"] = error_response("Error answered with a detail message");
    op["responses"] = std::move(responses);
    auto& path_item = paths[r.pattern];
    if (!path_item.is_object()) path_item = json::object();
    path_item.get_object()[lower_method(r.method)] = std::move(op);
  }
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = json::object{{"title", title}, {"version", version}};
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace rag::http
