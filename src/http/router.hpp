// Routes by method and path: literal paths are matched before templates ("/api/papers/trash"
// before "/api/papers/{paper_id}"), templates in registration order; "{name}" stands for one
// path segment. A route declares how its body is read and which fields it binds.
#pragma once

#include "http/message.hpp"
#include "http/route_doc.hpp"
#include "http/validation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

enum class BodyMode {
  kBuffered,  //!< the whole body in Request::body (bounded)
  kStreamed,  //!< the handler reads it through Request::body_reader
};

struct Route {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string pattern;
  Handler handler;
  BodyMode body_mode = BodyMode::kBuffered;
  std::optional<Schema> json_body;  //!< bind the body as JSON to these fields
  Schema query;                     //!< query fields to bind
  std::string name;                 //!< handler name, for logs and the API description
  RouteDoc doc;                     //!< what the API description tells of it

  bool is_template() const { return pattern.find('{') != std::string::npos; }
};

//! What matching a path found.
struct RouteMatch {
  const Route* route = nullptr;                   //!< null when nothing matched
  bool path_known = false;                        //!< some route has this path (405 vs 404)
  std::vector<boost::beast::http::verb> allowed;  //!< the methods of the routes with this path
  std::map<std::string, std::string> params;
};

class Router {
 public:
  //! Adds a route; routes keep their registration order.
  Route& add(Route route);
  Route& get(std::string pattern, Handler handler);
  Route& post(std::string pattern, Handler handler);
  Route& patch(std::string pattern, Handler handler);
  Route& del(std::string pattern, Handler handler);

  //! The route for a method and a decoded path.
  RouteMatch match(boost::beast::http::verb method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

  //! Names a schema that the routes' answers refer to (schema_ref); a name is declared once.
  void add_schema(const std::string& name, boost::json::object schema);
  const std::map<std::string, boost::json::object>& schemas() const { return schemas_; }

 private:
  std::vector<Route> routes_;
  std::map<std::string, boost::json::object> schemas_;  // by name, for components.schemas
};

//! Percent-decodes a path or query component ("+" as space only when plus_is_space).
std::string percent_decode(std::string_view text, bool plus_is_space);

//! Splits a request target into its decoded path and decoded query pairs.
void split_target(std::string_view target, std::string& path, std::vector<std::pair<std::string, std::string>>& query);

}  // namespace rag::http
