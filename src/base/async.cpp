#include "base/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace rag {

asio::thread_pool& worker_pool() {
  // As many threads as cores plus four, so that a few slow blocking calls never starve the rest.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency() + 4));
  return pool;
}

namespace {

//! The number of counted jobs that have not returned yet, and the wake-up for drains.
struct PendingJobs {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;  //!< guarded by mutex
};

PendingJobs& pending_jobs() {
  static PendingJobs pending;
  return pending;
}

}  // namespace

namespace detail {

void count_job_posted() {
  PendingJobs& pending = pending_jobs();
  std::lock_guard guard(pending.mutex);
  ++pending.count;
}

void count_job_returned() {
  PendingJobs& pending = pending_jobs();
  std::lock_guard guard(pending.mutex);
  if (--pending.count == 0) pending.idle.notify_all();
}

}  // namespace detail

bool drain_worker_pool(std::chrono::milliseconds timeout) {
  PendingJobs& pending = pending_jobs();
  std::unique_lock guard(pending.mutex);
  const auto idle = [&] { return pending.count == 0; };
  if (timeout == std::chrono::milliseconds::max()) {
    pending.idle.wait(guard, idle);
    return true;
  }
  return pending.idle.wait_for(guard, timeout, idle);
}

bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == asio::error::operation_aborted;
}

asio::awaitable<void> sleep_for(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rag
