// What the API description tells of a route beyond the fields it binds: a summary, a
// description, the request headers it reads and every answer it gives, each with its media
// type, body schema and headers. Named schemas are declared on the router beside the routes
// that answer them and referred to by name.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag::http {

//! A header that a route reads or that an answer carries.
struct HeaderDoc {
  HeaderDoc(std::string header_name, std::string text, boost::json::object header_schema = {{"type", "string"}},
            bool is_required = false)
      : name(std::move(header_name)),
        description(std::move(text)),
        schema(std::move(header_schema)),
        required(is_required) {}
  std::string name;
  std::string description;
  boost::json::object schema;
  bool required = false;
};

//! One status a route answers.
struct AnswerDoc {
  AnswerDoc(unsigned answer_status, std::string text, std::string media = "", boost::json::object body_schema = {},
            std::vector<HeaderDoc> answer_headers = {})
      : status(answer_status),
        description(std::move(text)),
        media_type(std::move(media)),
        schema(std::move(body_schema)),
        headers(std::move(answer_headers)) {}
  unsigned status = 200;
  std::string description;
  std::string media_type;      //!< "" when the answer has no body
  boost::json::object schema;  //!< the body's schema, usually a reference to a named one
  std::vector<HeaderDoc> headers;
};

struct RouteDoc {
  std::string summary;
  std::string description;
  std::string request_schema;  //!< the name under which the JSON body's schema is described

  std::vector<HeaderDoc> request_headers;
  std::vector<AnswerDoc> answers;
};

//! A reference to the named schema of the description's components.
boost::json::object schema_ref(std::string_view name);

//! A schema of one JSON type with its description.
boost::json::object typed(std::string_view type, std::string_view description = "");

//! The schema, or null.
boost::json::object or_null(boost::json::object schema);

//! An object schema with these properties, the named ones required.
boost::json::object object_schema(std::string_view description, boost::json::object properties,
                                  const std::vector<std::string_view>& required);

//! An answer with a JSON body of the named schema.
AnswerDoc json_answer(unsigned status, std::string description, std::string_view schema_name,
                      std::vector<HeaderDoc> headers = {});

//! An error answer: {"detail": message} (the schema "ErrorBody").
AnswerDoc error_answer(unsigned status, std::string description);

//! The 500 answer of a handler whose failure is not one of its own statuses.
AnswerDoc internal_error_answer();

}  // namespace rag::http
