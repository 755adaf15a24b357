// Runs a coroutine to completion on a fresh event loop in the calling thread, for tests of
// asynchronous components; an exception of the coroutine is rethrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>

namespace rag::test {

//! Runs body(ioc) on a new io_context until every task spawned on it has ended.
inline void run_loop(const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& body) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, body(ioc), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rag::test
