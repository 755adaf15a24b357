// How the API's handlers reach the components they work with: each group of routes is mounted
// with its own small struct of components, which every handler of the group receives by value.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace rag::api {

//! A handler of the group whose components are given; the route keeps them for its lifetime.
template <class Components>
http::Handler with_components(Components components,
                              boost::asio::awaitable<http::Response> (*handler)(Components, http::Request&)) {
  return [components = std::move(components), handler](http::Request& req) { return handler(components, req); };
}

//! The component a handler cannot answer without; a missing one is a fault of the server's
//! setup, thrown as std::runtime_error(missing) and so answered 500 like any unexpected failure.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> component, const char* missing) {
  if (!component) throw std::runtime_error(missing);
  return component;
}

}  // namespace rag::api
