// The OpenAPI 3.1 description of the service, generated from the routes themselves: paths,
// methods, path, query and header parameters, request bodies, and every answer with its media
// type, schema and headers (from each route's RouteDoc and the router's named schemas), so
// the description and the code cannot drift apart. The answers the server itself gives to any
// route (422 for fields that do not bind, 400 and 413 for bodies it refuses, 431 for a head
// too large) are added here, where they are made.
#pragma once

#include "http/router.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace rag::http {

//! What the description says of the service as a whole.
struct ServiceInfo {
  std::string title;
  std::string version;
  std::string description;
  std::string server_url;  //!< the default listen address
  std::string licence;     //!< an SPDX identifier
};

//! The description of every route of the router.
boost::json::object openapi_document(const Router& router, const ServiceInfo& info);

}  // namespace rag::http
