// Event-loop helpers: the worker pool for blocking calls (run_blocking) and timed sleeps.
// The event loop is one thread running an io_context; every handler and background task is a
// coroutine on it. Blocking work goes to the worker pool and resumes on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // The task is a named local: GCC 12 destroys a temporary argument inside a co_await
  // expression twice (here the captured fn).
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  R result = co_await asio::co_spawn(worker_pool(), std::move(task), asio::use_awaitable);
  co_return result;
}

//! Suspends the calling coroutine for the given number of seconds (nothing for <= 0).
asio::awaitable<void> sleep_for(double seconds);

}  // namespace rag
