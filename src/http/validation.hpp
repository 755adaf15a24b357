// Declared request fields and their binding: a JSON body or a query string that does not
// match its declared fields and types is refused with 422 before the handler runs, with
// {"detail": [{"type", "loc", "msg", "input"}, ...]}.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag::http {

enum class FieldType { kString, kInteger, kNumber, kBoolean, kStringList, kObject, kAny };

struct Field {
  Field(std::string field_name, FieldType field_type, bool is_required = false, bool is_nullable = false,
        boost::json::value default_val = nullptr)
      : name(std::move(field_name)),
        type(field_type),
        required(is_required),
        nullable(is_nullable),
        default_value(std::move(default_val)) {}
  std::string name;
  FieldType type = FieldType::kString;
  bool required = false;
  bool nullable = false;             //!< null is accepted (and kept as null)
  boost::json::value default_value;  //!< used when the field is absent (null by default)
};

using Schema = std::vector<Field>;

//! A request that does not match its declared fields; errors are the 422 detail list.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(boost::json::array errors)
      : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}
  const boost::json::array& errors() const { return errors_; }

 private:
  boost::json::array errors_;
};

//! Binds a JSON body to its fields: every declared field present (defaults filled in),
//! values converted as the declared types allow; unknown keys are dropped.
boost::json::object bind_json_body(std::string_view body, const Schema& schema);

//! Binds query parameters to their fields (kStringList collects every occurrence).
boost::json::object bind_query(const std::vector<std::pair<std::string, std::string>>& query, const Schema& schema);

}  // namespace rag::http
