// Event-loop helpers: the worker pool for blocking calls (run_blocking) and timed sleeps.
// The event loop is one thread running an io_context; every handler and background task is a
// coroutine on it. Blocking work goes to the worker pool and resumes on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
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
  auto loop = co_await asio::this_coro::executor;
  // The result lives in this frame, which stays alive while the work runs.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(loop);
        asio::post(worker_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto resume_on = work.get_executor();
          asio::post(resume_on, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

//! Whether a failure is the cancellation of an awaited operation (operation_aborted): callers
//! pass it on instead of handling it as a failure of their own.
bool is_cancellation(const std::exception& error);

//! Suspends the calling coroutine for the given number of seconds (nothing for <= 0).
asio::awaitable<void> sleep_for(double seconds);

}  // namespace rag
