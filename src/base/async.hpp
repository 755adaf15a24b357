// Event-loop helpers: the worker pool for blocking calls (run_blocking) and timed sleeps.
// The event loop is one thread running an io_context; every handler and background task is a
// coroutine on it. Blocking work goes to the worker pool and resumes on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace rag {

namespace asio = boost::asio;

//! The process's worker threads for blocking calls (created on first use).
asio::thread_pool& worker_pool();

//! Runs fn on the worker pool and resumes the calling coroutine on its own executor with
//! fn's result; an exception thrown by fn is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // The work is owned by the pool-side task, and the task is a named local: GCC 12 destroys a
  // closure with non-trivial captures twice when it is a temporary inside a co_await expression.
  auto work = std::make_shared<F>(std::move(fn));
  auto task = [work]() -> asio::awaitable<R> { co_return (*work)(); };
  co_return co_await asio::co_spawn(worker_pool(), std::move(task), asio::use_awaitable);
}

//! Suspends the calling coroutine for the given number of seconds (nothing for <= 0).
asio::awaitable<void> sleep_for(double seconds);

}  // namespace rag
