// The OpenAPI 3.1 description of the service, generated from the routes themselves (paths,
// methods, path and query parameters, JSON bodies), so the two cannot drift apart.
#pragma once

#include "http/router.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace rag::http {

//! The description of every route of the router.
boost::json::object openapi_document(const Router& router, const std::string& title, const std::string& version);

}  // namespace rag::http
