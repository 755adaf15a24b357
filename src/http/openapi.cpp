/*
 * Builds the OpenAPI description of the service from the router's own route table.
 * openapi_document first fills the shared schema map, then turns each route into an operation,
 * which may add its request schema to that same map, and only then places the map under
 * components. Within an operation, Answers gathers the responses declared by the route and those
 * the server itself can give, and merges them by status.
 */
#include "http/openapi.hpp"

#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace rag::http {

namespace json = boost::json;

namespace {

// Maps a declared field type to its JSON Schema. kAny gives the empty schema, which accepts every
// value.
json::object schema_of(FieldType type) {
  switch (type) {
    case FieldType::kString:
      return {{"type", "string"}};
    case FieldType::kInteger:
      return {{"type", "integer"}};
    case FieldType::kNumber:
      return {{"type", "number"}};
    case FieldType::kBoolean:
      return {{"type", "boolean"}};
    case FieldType::kStringList:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldType::kObject:
      return {{"type", "object"}};
    case FieldType::kAny:
      return {};
  }
  return {};
}

json::object field_schema(const Field& f) {
  json::object s = schema_of(f.type);
  if (f.nullable) s = {{"anyOf", json::array{s, {{"type", "null"}}}}};
  // Set after the nullable wrapping, so the default stands beside anyOf and not inside one of its
  // branches. A null default is left out, which makes it look the same as no default.
  if (!f.default_value.is_null()) s["default"] = f.default_value;
  return s;
}

json::object body_schema(const Schema& fields) {
  json::object properties;
  json::array required;
  for (const Field& f : fields) {
    properties[f.name] = field_schema(f);
    if (f.required) required.emplace_back(f.name);
  }
  json::object schema{{"type", "object"}, {"properties", properties}};
  // Left out when no field is required, instead of being written as an empty list.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// OpenAPI names the operations of a path in lower case, while Beast spells the verbs in capitals
// ("POST" becomes "post").
std::string lower_method(boost::beast::http::verb v) {
  std::string m(boost::beast::http::to_string(v));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

// The schemas of the answers the server gives for any route.
void add_server_schemas(json::object& schemas) {
  schemas["ErrorBody"] = json::object{{"type", "object"},
                                      {"description", "A refusal or failure: detail is the message shown to the user"},
                                      {"required", json::array{"detail"}},
                                      {"properties", {{"detail", {{"type", "string"}}}}}};
  json::object location{
      {"type", "array"},
      {"description", "Where the value was: \"body\", \"query\" or \"path\", then the field"},
      {"items", {{"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "integer"}}}}}}};
  // ValidationError below refers to this entry by its key, so the two names have to change
  // together.
  schemas["ValidationIssue"] = json::object{
      {"type", "object"},
      {"description", "One field that does not bind to its declared type"},
      {"required", json::array{"type", "loc", "msg"}},
      {"properties",
       {{"type", {{"type", "string"}, {"description", "The kind of fault, such as \"missing\" or \"int_parsing\""}}},
        {"loc", location},
        {"msg", {{"type", "string"}}},
        {"input", {{"description", "The value that was refused"}}},
        {"ctx", {{"type", "object"}, {"description", "The bounds of a value out of range"}}}}}};
  schemas["ValidationError"] = json::object{
      {"type", "object"},
      {"description", "A request whose fields do not match their declared types, refused before the handler runs"},
      {"required", json::array{"detail"}},
      {"properties", {{"detail", {{"type", "array"}, {"items", schema_ref("ValidationIssue")}}}}}};
}

// The answers of one operation, keyed by status; two answers of one status and media type
// accept either body.
class Answers {
 public:
  // Merges one answer into the entry of its status. Differing descriptions are joined with "; ",
  // and a schema already listed for the media type is not added again, so repeated identical
  // answers do not grow into an anyOf. A header of the same name replaces the earlier one.
  void add(const AnswerDoc& a) {
    auto& entry = by_status_[a.status];
    if (!entry.description.empty() && entry.description != a.description) entry.description += "; " + a.description;
    if (entry.description.empty()) entry.description = a.description;
    if (!a.media_type.empty()) {
      auto& schemas = entry.schemas[a.media_type];
      if (std::find(schemas.begin(), schemas.end(), a.schema) == schemas.end()) schemas.push_back(a.schema);
    }
    for (const auto& h : a.headers) entry.headers[h.name] = header_object(h);
  }

  json::object to_json() const {
    json::object out;
    for (const auto& [status, entry] : by_status_) {
      json::object answer{{"description", entry.description}};
      json::object content;
      for (const auto& [media, schemas] : entry.schemas) {
        // A lone schema is written as it is; anyOf appears only when at least two different bodies
        // share the status and media type.
        json::object schema = schemas.size() == 1 ? schemas.front() : json::object{{"anyOf", schemas_array(schemas)}};
        content[media] = json::object{{"schema", schema}};
      }
      // An answer without a media type has no body, so it gets no content member.
      if (!content.empty()) answer["content"] = content;
      if (!entry.headers.empty()) answer["headers"] = entry.headers;
      out[std::to_string(status)] = answer;
    }
    return out;
  }

  static json::object header_object(const HeaderDoc& h) {
    json::object o{{"description", h.description}, {"schema", h.schema}};
    if (h.required) o["required"] = true;
    return o;
  }

 private:
  static json::array schemas_array(const std::vector<json::object>& schemas) {
    json::array out;
    for (const auto& s : schemas) out.push_back(s);
    return out;
  }

  struct Entry {
    std::string description;
    std::map<std::string, std::vector<json::object>> schemas;  // by media type
    json::object headers;
  };
  // Ordered by status, so the responses come out in ascending order however they were added.
  std::map<unsigned, Entry> by_status_;
};

// Besides returning the operation, this stores a named request schema in schemas, so it must run
// before the caller moves that map into the document.
json::object operation(const Route& r, json::object& schemas) {
  json::object op;
  if (!r.name.empty()) op["operationId"] = r.name;
  if (!r.doc.summary.empty()) op["summary"] = r.doc.summary;
  if (!r.doc.description.empty()) op["description"] = r.doc.description;
  json::array parameters;
  // Each {name} in the pattern becomes a required string parameter. For "/papers/{id}/file" the
  // braces are at 8 and 11, so substr(9, 2) gives "id". The pattern has to close every brace it
  // opens.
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
  for (const HeaderDoc& h : r.doc.request_headers) {
    // Header parameters and response headers share the description, schema and required members; a
    // parameter also needs its name and place.
    json::object p = Answers::header_object(h);
    p["name"] = h.name;
    p["in"] = "header";
    parameters.push_back(std::move(p));
  }
  if (!parameters.empty()) op["parameters"] = std::move(parameters);

  Answers answers;
  const bool has_body = r.json_body || r.body_mode == BodyMode::kStreamed;
  if (r.json_body) {
    json::object schema = body_schema(*r.json_body);
    if (!r.doc.request_schema.empty()) {
      // The full schema moves to the shared map and the operation keeps a reference. Routes that
      // use the same request_schema name overwrite each other's entry, so they must describe the
      // same body.
      schemas[r.doc.request_schema] = std::move(schema);
      schema = schema_ref(r.doc.request_schema);
    }
    op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
  } else if (r.body_mode == BodyMode::kStreamed) {
    // Every streamed route without a JSON body is described as a form with one required binary
    // part named "file".
    json::object file{{"type", "string"}, {"format", "binary"}};
    json::object schema{{"type", "object"}, {"properties", {{"file", file}}}, {"required", json::array{"file"}}};
    op["requestBody"] = {{"required", true}, {"content", {{"multipart/form-data", {{"schema", schema}}}}}};
    answers.add(error_answer(422, "The form has no \"file\" part, or is no well-formed form"));
  }
  for (const AnswerDoc& a : r.doc.answers) answers.add(a);
  // A streamed route has already added a 422 above, so this one is merged with it: the
  // descriptions are joined and differing schemas become alternatives.
  if (r.json_body || !r.query.empty() || r.body_mode == BodyMode::kStreamed)
    answers.add(json_answer(422, "Fields that do not match their declared types", "ValidationError"));
  if (has_body) {
    answers.add(error_answer(400, "A body the server cannot read (malformed chunked encoding)"));
    answers.add(error_answer(413, "A body beyond the server's limit, refused before it is read"));
  }
  // These last two are added for every route, with or without a body, since they concern the
  // request head and the connection.
  answers.add(error_answer(431, "A request head beyond the server's limit"));
  answers.add(error_answer(503, "More connections open than server.max_connections; the connection is closed"));
  op["responses"] = answers.to_json();
  // An empty list states that the operation needs no credentials.
  op["security"] = json::array{};
  return op;
}

}  // namespace

json::object openapi_document(const Router& router, const ServiceInfo& info) {
  json::object schemas;
  add_server_schemas(schemas);
  // Runs after the server's schemas, so a router schema of the same name replaces the built-in
  // one.
  for (const auto& [name, schema] : router.schemas()) schemas[name] = schema;
  json::object paths;
  for (const Route& r : router.routes()) {
    auto& path_item = paths[r.pattern];
    // A new key starts as null and is made an object once. Later routes with the same pattern add
    // their method to the existing object.
    if (!path_item.is_object()) path_item = json::object();
    path_item.get_object()[lower_method(r.method)] = operation(r, schemas);
  }
  json::object doc;
  // The "null" type in field_schema and the licence identifier below both depend on version 3.1.
  doc["openapi"] = "3.1.0";
  doc["info"] = json::object{{"title", info.title},
                             {"version", info.version},
                             {"description", info.description},
                             {"license", {{"name", info.licence}, {"identifier", info.licence}}}};
  doc["servers"] = json::array{json::object{{"url", info.server_url}, {"description", "The default listen address"}}};
  doc["security"] = json::array{};
  doc["paths"] = std::move(paths);
  // Comes after the route loop because operation still adds schemas there.
  doc["components"] = json::object{{"schemas", std::move(schemas)}};
  return doc;
}

}  // namespace rag::http
