// Runs several coroutines at once on the caller's executor and waits for them together: the
// results come back in the order the tasks were given, whatever order they finish in. The
// first failure is rethrown at once and cancels the tasks still running, whose results are
// discarded. When the caller is cancelled, the cancellation is passed on to every task still
// running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace rag {

template <class T>
boost::asio::awaitable<std::vector<T>> gather(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor& executor, std::size_t count)
        : results(count), remaining(count), wake(executor) {}
    std::vector<std::optional<T>> results;
    std::size_t remaining;
    std::exception_ptr failure;
    asio::steady_timer wake;  // cancelled when everything is done or something failed
    std::vector<asio::cancellation_signal> cancel{results.size()};  // one per task
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, tasks.size());
  state->wake.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        executor, std::move(tasks[i]),
        asio::bind_cancellation_slot(state->cancel[i].slot(), [state, i](const std::exception_ptr& error, T value) {
          if (error) {
            if (state->failure) return;
            state->failure = error;
            state->wake.cancel();
            for (std::size_t other = 0; other < state->cancel.size(); ++other) {
              if (other != i) state->cancel[other].emit(asio::cancellation_type::terminal);
            }
            return;
          }
          state->results[i] = std::move(value);
          if (--state->remaining == 0) state->wake.cancel();
        }));
  }
  try {
    while (state->remaining > 0 && !state->failure) {
      boost::system::error_code ignored;
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  } catch (...) {
    // The caller was cancelled while waiting.
    for (auto& signal : state->cancel) signal.emit(asio::cancellation_type::terminal);
    throw;
  }
  if (state->failure) std::rethrow_exception(state->failure);
  std::vector<T> ordered;
  ordered.reserve(state->results.size());
  for (auto& result : state->results) ordered.push_back(std::move(*result));
  co_return ordered;
}

}  // namespace rag
