#include "base/fair_semaphore.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rag {

struct FairSemaphore::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;  // woken by release() through cancel()
  bool granted = false;
};

boost::asio::awaitable<void> FairSemaphore::acquire() {
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return;
  }
  Waiter waiter(co_await boost::asio::this_coro::executor);
  waiter.timer.expires_at(boost::asio::steady_timer::time_point::max());
  auto it = waiters_.insert(waiters_.end(), &waiter);
  boost::system::error_code ec;
  co_await waiter.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!waiter.granted) {
    waiters_.erase(it);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

boost::asio::awaitable<FairSemaphore::Permit> FairSemaphore::hold() {
  co_await acquire();
  co_return Permit(this);
}

void FairSemaphore::release() {
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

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
