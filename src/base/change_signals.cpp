/*
 * Delivers a signal by posting to the event loop of each matching waiter, where a flag is set and
 * the timer cancelled to end a wait in progress. The flag also preserves a signal that arrives
 * between two waits. The mutex guards only the map; flag and timer need no lock because they stay
 * on their loop.
 */
#include "base/change_signals.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rag {

namespace asio = boost::asio;

//! Touched only on its watch's event loop.
struct ChangeSignals::Waiter {
  explicit Waiter(const asio::any_io_executor& loop) : timer(loop) {}
  asio::steady_timer timer;
  bool signalled = false;
};

ChangeSignals::Watch::Watch(ChangeSignals& signals, std::string key, const asio::any_io_executor& loop)
    : signals_(signals), key_(std::move(key)), waiter_(std::make_shared<Waiter>(loop)) {
  std::lock_guard guard(signals_.mutex_);
  signals_.watches_.emplace(key_, waiter_);
}

ChangeSignals::Watch::~Watch() {
  std::lock_guard guard(signals_.mutex_);
  auto [it, end] = signals_.watches_.equal_range(key_);
  for (; it != end; ++it) {
    // Several watches may share a key, so the entry is recognised by its waiter.
    if (it->second.lock() == waiter_) {
      signals_.watches_.erase(it);
      break;
    }
  }
}

asio::awaitable<bool> ChangeSignals::Watch::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!waiter_->signalled) {
    waiter_->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await waiter_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A timer error without the flag means that something other than signal cancelled the wait.
    if (ec && !waiter_->signalled) throw boost::system::system_error(ec);
  }
  const bool signalled = waiter_->signalled;
  // Resetting here merges several signals received before a wait into one true result.
  waiter_->signalled = false;
  co_return signalled;
}

void ChangeSignals::signal(const std::string& key) {
  std::lock_guard guard(mutex_);
  auto [it, end] = watches_.equal_range(key);
  for (; it != end; ++it) {
    const std::shared_ptr<Waiter> waiter = it->second.lock();
    if (!waiter) continue;
    // The waiter is changed on its own loop; a watch gone by then is left alone.
    asio::post(waiter->timer.get_executor(), [weak = it->second] {
      if (const auto waiter = weak.lock()) {
        waiter->signalled = true;
        waiter->timer.cancel();
      }
    });
  }
}

}  // namespace rag
