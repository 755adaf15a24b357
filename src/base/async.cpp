#include "base/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace rag {

asio::thread_pool& worker_pool() {
  // As many threads as cores plus four, so that a few slow blocking calls never starve the rest.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency() + 4));
  return pool;
}

bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == asio::error::operation_aborted;
}

asio::awaitable<void> sleep_for(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rag
