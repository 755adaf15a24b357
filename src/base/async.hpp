// Event-loop helpers: the worker pool for blocking calls (run_blocking) and timed sleeps.
// The event loop is one thread running an io_context; every handler and background task is a
// coroutine on it. Blocking work goes to the worker pool and resumes on the loop. Every job
// posted through here is counted, so that shutdown and test fixtures can wait for the pool to
// be idle before the loops and objects the jobs report to go away.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace rag {

namespace asio = boost::asio;

//! The process's worker threads for blocking calls (created on first use).
asio::thread_pool& worker_pool();

namespace detail {
void count_job_posted();
void count_job_returned();
}  // namespace detail

//! Runs job on the worker pool, counted until it has returned and what it captured is gone.
template <class Job>
void post_to_worker_pool(Job job) {
  detail::count_job_posted();
  asio::post(worker_pool(), [job = std::optional<Job>(std::move(job))]() mutable {
    try {
      (*job)();
    } catch (...) {
      job.reset();
      detail::count_job_returned();
      throw;
    }
    job.reset();
    detail::count_job_returned();
  });
}

//! Waits until every job posted through post_to_worker_pool has returned, or the timeout has
//! passed; true when the pool is idle. Jobs posted meanwhile are waited for too.
bool drain_worker_pool(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

//! Runs fn on the worker pool and resumes the calling coroutine on its own executor with
//! fn's result; an exception thrown by fn is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // The job owns what it writes, so it never touches the coroutine frame; the frame reads the
  // outcome only once it has been resumed.
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto loop = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&fn, &loop, outcome](auto handler) {
        auto work = asio::make_work_guard(loop);
        post_to_worker_pool(
            [fn = std::move(fn), outcome, handler = std::move(handler), work = std::move(work)]() mutable {
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                } else {
                  outcome->result.emplace(fn());
                }
              } catch (...) {
                outcome->error = std::current_exception();
              }
              asio::post(work.get_executor(), std::move(handler));
              work.reset();
            });
      },
      asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->result);
}

//! Whether a failure is the cancellation of an awaited operation (operation_aborted): callers
//! pass it on instead of handling it as a failure of their own.
bool is_cancellation(const std::exception& error);

//! Suspends the calling coroutine for the given number of seconds (nothing for <= 0).
asio::awaitable<void> sleep_for(double seconds);

}  // namespace rag
