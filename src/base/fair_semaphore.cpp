/*
 * Suspends coroutines that find no free permit and resumes them one by one as permits come back. A
 * waiter lives in the frame of its own acquire() call; the list holds only a pointer to it, and a
 * timer that is never due serves as its wake-up. release() hands the permit straight to the front
 * waiter without raising the free count, so a newcomer cannot slip in between.
 */
#include "base/fair_semaphore.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace rag {

struct FairSemaphore::Waiter {
  Waiter(const boost::asio::any_io_executor& ex, Turn turn) : timer(ex), turn(turn) {}
  boost::asio::steady_timer timer;  // woken by release() through cancel()
  Turn turn;
  bool granted = false;
};

boost::asio::awaitable<void> FairSemaphore::acquire(Turn turn) {
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return;
  }
  Waiter waiter(co_await boost::asio::this_coro::executor, turn);
  waiter.timer.expires_at(boost::asio::steady_timer::time_point::max());
  const auto place = turn == Turn::kAhead ? std::find_if(waiters_.begin(), waiters_.end(),
                                                         [](const Waiter* w) { return w->turn == Turn::kInOrder; })
                                          : waiters_.end();
  auto it = waiters_.insert(place, &waiter);
  boost::system::error_code ec;
  co_await waiter.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // The wait ends through a cancelled timer either way, so granted, not ec, tells a grant from a
  // cancellation. A cancelled waiter is still listed and must be unlinked before its frame goes; a
  // granted one was already removed by release().
  if (!waiter.granted) {
    waiters_.erase(it);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

boost::asio::awaitable<FairSemaphore::Permit> FairSemaphore::hold(Turn turn) {
  co_await acquire(turn);
  co_return Permit(this);
}

void FairSemaphore::release() {
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  // Unlinked here because the coroutine resumes only later: another release() before that must
  // find the next waiter.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration.
FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void FairSemaphore::Permit::release() {
  if (owner_) {
    owner_->release();
    owner_ = nullptr;
  }
}

}  // namespace rag
