// run_on_loop: runs a coroutine to completion on the test program's one event loop in the calling thread,
// as the service's loop would, and hands back its result or rethrows its failure. Work it left
// running (tasks it spawned) is finished before returning. The loop outlives every call, so
// objects bound to it (pooled connections) stay usable from one call to the next.
// run_loop: runs a body on a fresh event loop until every task it spawned has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>

namespace rag::test {

inline boost::asio::io_context& test_loop() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  auto& io = test_loop();
  io.restart();
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

//! Runs body(ioc) on a new io_context until every task spawned on it has ended.
inline void run_loop(const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& body) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, body(ioc), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rag::test
