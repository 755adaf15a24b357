#include "base/change_signals.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

namespace rag {
namespace {

using std::chrono::steady_clock;
using Watch = ChangeSignals::Watch;

// Far enough that a wait ending before it was woken, not timed out.
const auto kFar = std::chrono::hours(1);

template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return result.get();
}

TEST(ChangeSignals, ASignalFromAnotherThreadWakesEveryWatchOfItsKeyOnly) {
  boost::asio::io_context ioc;
  ChangeSignals signals;
  Watch first(signals, "a", ioc.get_executor());
  Watch second(signals, "a", ioc.get_executor());
  Watch other(signals, "b", ioc.get_executor());
  std::thread signaller([&] { signals.signal("a"); });
  run(ioc, [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await first.wait_until(steady_clock::now() + kFar));
    EXPECT_TRUE(co_await second.wait_until(steady_clock::now() + kFar));
    signaller.join();
    // One signal ends one wait; the other key was never signalled: both run to their deadline.
    EXPECT_FALSE(co_await first.wait_until(steady_clock::now()));
    EXPECT_FALSE(co_await other.wait_until(steady_clock::now()));
  }());
}

TEST(ChangeSignals, ASignalWhileNotWaitingEndsTheNextWaitAtOnce) {
  boost::asio::io_context ioc;
  ChangeSignals signals;
  Watch watch(signals, "a", ioc.get_executor());
  run(ioc, [&]() -> boost::asio::awaitable<void> {
    signals.signal("a");
    signals.signal("a");
    // The wake reaches the watch through its loop, so this wait is the first to see it.
    EXPECT_TRUE(co_await watch.wait_until(steady_clock::now() + kFar));
    EXPECT_FALSE(co_await watch.wait_until(steady_clock::now()));
  }());
}

TEST(ChangeSignals, AWatchGoneBeforeItsWakeArrivesIsLeftAlone) {
  boost::asio::io_context ioc;
  ChangeSignals signals;
  {
    Watch gone(signals, "a", ioc.get_executor());
    signals.signal("a");
  }
  signals.signal("a");  // nobody watches any more
  ioc.run();
  Watch later(signals, "a", ioc.get_executor());
  ioc.restart();
  EXPECT_FALSE(
      run(ioc, [&]() -> boost::asio::awaitable<bool> { co_return co_await later.wait_until(steady_clock::now()); }()));
}

}  // namespace
}  // namespace rag
