// Waits for a coroutine until a deadline at most: its result when it finishes in time, nothing
// when the deadline comes first. A task still running at the deadline is cancelled and left to
// unwind on its own, so the caller answers on time even when the task's operations (a worker
// thread, a connection without cancellation) take longer to notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace rag {

template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(boost::asio::awaitable<T> task,
                                                         std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;  // expires at the deadline; cancelled when the task ends
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->wake.expires_at(deadline);
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](const std::exception_ptr& error, T value) {
                   state->done = true;
                   if (error)
                     state->failure = error;
                   else
                     state->value = std::move(value);
                   state->wake.cancel();
                 }));
  if (!state->done) {
    boost::system::error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->done) {
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->value);
  }
  state->cancel.emit(asio::cancellation_type::terminal);
  // Woken before the deadline without the task ending: the caller itself was cancelled.
  if (std::chrono::steady_clock::now() < deadline) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace rag
