/*
 * Looks up header and path values for handlers and builds their JSON answers, with error bodies
 * going through the same serialiser call as ordinary ones. A missing value is reported by the
 * return value, not by a throw.
 */
#include "http/message.hpp"

#include "base/py_json.hpp"

#include <boost/beast/core/string.hpp>

namespace rag::http {

std::optional<std::string> Request::header(std::string_view name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

const std::string& Request::path_param(const std::string& name) const {
  // Static, so the reference returned for an absent name stays valid after the call.
  static const std::string kEmpty;
  const auto it = path_params.find(name);
  return it == path_params.end() ? kEmpty : it->second;
}

Response Response::json(const boost::json::value& value, unsigned status) {
  Response r;
  r.status = status;
  r.body =
      pyjson::dumps(value, {.ensure_ascii = false, .item_separator = ",", .key_separator = ":", .allow_nan = false});
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::error(unsigned status, std::string_view detail, const boost::json::object& fields) {
  boost::json::object o;
  o["detail"] = detail;
  // Copied after detail is set, so a member of fields that is itself called "detail" replaces the
  // message.
  for (const auto& member : fields) o[member.key()] = member.value();
  return json(o, status);
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace rag::http
