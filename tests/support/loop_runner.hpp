// run_on_loop: runs a coroutine to completion on the test program's one event loop in the calling thread,
// as the service's loop would, and hands back its result or rethrows its failure. Work it left
// running (tasks it spawned) is finished before returning. The loop outlives every call, so
// objects bound to it (pooled connections) stay usable from one call to the next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace rag::test
