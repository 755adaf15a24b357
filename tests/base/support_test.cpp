/*
 * Tests the small base helpers: times, ids, digests, log masking, the bridge from coroutines to
 * worker threads, the fair semaphore and gather. The coroutine tests share one pattern: they spawn
 * work on a local io_context, run it until nothing is left and then read plain local variables
 * that the coroutines filled. Those variables need no locks, since one thread runs the loop; the
 * job counter in the pool test is atomic because worker threads change it.
 */
#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/fair_semaphore.hpp"
#include "base/gather.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace rag {
namespace {

TEST(Clock, IsoTimesHaveSixDigitsExceptAtWholeSeconds) {
  using namespace std::chrono;
  const clock::TimePoint whole{seconds(1700000000)};
  EXPECT_EQ(clock::to_iso(whole), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(clock::to_iso(whole + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  // Times must sort as text too. The two strings first differ after the seconds, where "+" meets
  // ".", and "+" has the lower character code, so the whole second comes first.
  EXPECT_LT(clock::to_iso(whole), clock::to_iso(whole + microseconds(1)));
  EXPECT_EQ(clock::parse_iso_seconds("2023-11-14T22:13:20Z"), 1700000000.0);
  // 00:13:20.5 at two hours ahead of UTC is 22:13:20.5 on the day before, half a second after the
  // time above.
  EXPECT_EQ(clock::parse_iso_seconds("2023-11-15T00:13:20.5+02:00"), 1700000000.5);
  EXPECT_FALSE(clock::parse_iso_seconds("yesterday"));
}

TEST(Ids, Uuid4FormAndShortIds) {
  const std::string u = ids::uuid4_hex();
  ASSERT_EQ(u.size(), 32u);
  // The thirteenth hexadecimal digit of a UUID holds its version, here 4.
  EXPECT_EQ(u[12], '4');
  // The top two bits of this digit are fixed to 10 by the UUID variant, which leaves 8, 9, a and
  // b.
  EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos);
  EXPECT_EQ(ids::new_id16().size(), 16u);
  EXPECT_NE(ids::new_id16(), ids::new_id16());
}

TEST(Digest, FileHashIsPlainSha256AcrossBlockBoundaries) {
  test::TempDir dir;
  const auto empty = dir.write("empty", "");
  EXPECT_EQ(compute_file_hash(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 8192 bytes end exactly on a block boundary and 8193 spill one byte past it. Hashing the same
  // content in one piece gives the value to match.
  for (std::size_t size : {8192u, 8193u}) {
    const std::string content(size, 'q');
    EXPECT_EQ(compute_file_hash(dir.write("f", content)), sha256_hex(content));
  }
  // A file that cannot be read must throw, so that no caller takes some digest for its hash.
  EXPECT_THROW(compute_file_hash(dir.path() / "absent"), std::filesystem::filesystem_error);
}

TEST(Log, ReprAndMasking) {
  // As in Python, a text holding a single quote is wrapped in double quotes instead of being
  // escaped. Below, the newline is escaped but the printable Chinese character is kept.
  EXPECT_EQ(log::py_repr("a'b"), "\"a'b\"");
  EXPECT_EQ(log::py_repr("x\n中"), "'x\\n中'");
  // Below 12 characters nothing of the secret shows; from 12 on, at most its last 4.
  const std::pair<const char*, const char*> masks[] = {
      {"", ""},
      {"k", "***"},
      {"sk-abcdef", "***"},
      {"sk-abcdefgh", "***"},
      {"sk-abcdefghi", "***fghi"},
      {"密钥密钥密钥密钥密钥密钥", "***密钥密钥"},
  };
  // Length is counted in characters, not bytes: the last secret has 12 characters in 36 bytes and
  // shows its last 4 whole. The eleven characters of "sk-abcdefgh" still show nothing.
  for (const auto& [secret, shown] : masks) EXPECT_EQ(log::mask_secret(secret), shown) << secret;
}

TEST(Async, RunBlockingCarriesResultsAndExceptionsBack) {
  boost::asio::io_context ioc;
  int result = 0;
  bool caught = false;
  // Compared at the end to show that the coroutine resumes on the thread of its loop, not on the
  // worker that ran the job.
  std::thread::id loop_thread;
  std::thread::id resumed_on;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        result = co_await run_blocking([] { return 41 + 1; });
        resumed_on = std::this_thread::get_id();
        try {
          // The exception is thrown on a worker thread and has to come out of the co_await, where
          // the coroutine can catch it.
          co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(caught);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(Async, DrainingThePoolWaitsForEveryPostedJob) {
  std::atomic<int> finished{0};
  // Posted directly, with no coroutine waiting for it, so only draining the pool can ensure that
  // it has finished.
  post_to_worker_pool([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  });
  {
    // A loop that goes away with a resumption still queued: the job ends before the loop does,
    // and the coroutine's frame goes with the loop without the job touching it again.
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          co_await run_blocking([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
          });
          ADD_FAILURE() << "the loop never runs again";
        },
        boost::asio::detached);
    // poll() runs just what is ready: the coroutine starts, hands its job to the pool and
    // suspends. The job takes 50 ms, so its resumption arrives after poll() has returned and stays
    // queued.
    ioc.poll();
    EXPECT_TRUE(drain_worker_pool());
  }
  // One job came from post_to_worker_pool and one from run_blocking, and draining has to wait for
  // both.
  EXPECT_EQ(finished.load(), 2);
}

TEST(FairSemaphore, GrantsPermitsInArrivalOrder) {
  boost::asio::io_context ioc;
  FairSemaphore sem(2);
  std::vector<int> order;
  int in_flight = 0;
  int max_in_flight = 0;
  for (int i = 0; i < 6; ++i) {
    // The lambda is passed without being called, so co_spawn keeps it alive, with its copy of i,
    // for as long as the coroutine runs.
    boost::asio::co_spawn(
        ioc,
        [&, i]() -> boost::asio::awaitable<void> {
          auto permit = co_await sem.hold();
          order.push_back(i);
          max_in_flight = std::max(max_in_flight, ++in_flight);
          // Later arrivals sleep less, from 0.06 s for the first down to 0.01 s for the last, so
          // the expected order cannot come from the sleeping times.
          co_await sleep_for(0.01 * (6 - i));
          // This runs before the permit is released at the end of the coroutine, so the next
          // holder never finds a count that is one too high.
          --in_flight;
        },
        boost::asio::detached);
  }
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(max_in_flight, 2);
  // Both permits are back once the coroutines that held them have ended.
  EXPECT_EQ(sem.available(), 2u);
}

// Waiters that ask to go ahead are served before those that asked in order, among themselves
// in arrival order; a permit already held is never taken away.
TEST(FairSemaphore, WaitersAheadAreServedBeforeThoseInOrder) {
  using Turn = FairSemaphore::Turn;
  boost::asio::io_context ioc;
  FairSemaphore sem(1);
  std::vector<int> order;
  const std::vector<Turn> turns{Turn::kInOrder, Turn::kInOrder, Turn::kInOrder,
                                Turn::kAhead,   Turn::kInOrder, Turn::kAhead};
  for (int i = 0; i < static_cast<int>(turns.size()); ++i) {
    boost::asio::co_spawn(
        ioc,
        [&, i]() -> boost::asio::awaitable<void> {
          auto permit = co_await sem.hold(turns[i]);
          order.push_back(i);
          co_await sleep_for(0.001);
        },
        boost::asio::detached);
  }
  ioc.run();
  // Waiter 0 takes the free permit at once and keeps it. The others queue behind it: 3 and 5 asked
  // to go ahead and come next, then 1, 2 and 4 in arrival order.
  EXPECT_EQ(order, (std::vector<int>{0, 3, 5, 1, 2, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

//! Sleeps, then counts itself finished; counts itself cancelled when cancelled meanwhile.
boost::asio::awaitable<int> counted_sleep(double seconds, int& cancelled, int& finished) {
  try {
    co_await sleep_for(seconds);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    // Thrown again so that gather sees the task end as cancelled; swallowing it here would make
    // the task look successful.
    throw;
  }
  ++finished;
  co_return 1;
}

TEST(Gather, CancellingTheCallerCancelsTheTasksStillRunning) {
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  int cancelled_tasks = 0;
  int finished_tasks = 0;
  const auto task = [&](double seconds) { return counted_sleep(seconds, cancelled_tasks, finished_tasks); };
  std::exception_ptr caller_error;
  // An awaitable does nothing until it is awaited, so the sleeps start inside ioc.run() and not
  // while the vector is filled.
  std::vector<boost::asio::awaitable<int>> tasks;
  tasks.push_back(task(0.0));
  tasks.push_back(task(30.0));
  tasks.push_back(task(30.0));
  // The slot bound to the completion handler is the path by which cancel.emit() reaches gather.
  boost::asio::co_spawn(
      ioc, gather(std::move(tasks)),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](const std::exception_ptr& e, const std::vector<int>&) { caller_error = e; }));
  // 20 ms leave the task of 0 seconds time to finish while the two of 30 seconds still sleep,
  // which gives one finished and two cancelled.
  boost::asio::steady_timer soon(ioc, std::chrono::milliseconds(20));
  soon.async_wait([&](const boost::system::error_code&) { cancel.emit(boost::asio::cancellation_type::terminal); });
  ioc.run();  // returns only once the two long tasks have ended
  EXPECT_TRUE(caller_error);
  EXPECT_EQ(finished_tasks, 1);
  EXPECT_EQ(cancelled_tasks, 2);
}

TEST(Gather, AFailingTaskCancelsTheTasksStillRunning) {
  boost::asio::io_context ioc;
  int cancelled_tasks = 0;
  int finished_tasks = 0;
  const auto task = [&](double seconds) { return counted_sleep(seconds, cancelled_tasks, finished_tasks); };
  // Fails after 10 ms, when the first task is already done and the long ones are still asleep.
  const auto failing = []() -> boost::asio::awaitable<int> {
    co_await sleep_for(0.01);
    throw std::runtime_error("failed");
  };
  std::vector<boost::asio::awaitable<int>> tasks;
  tasks.push_back(task(0.0));
  tasks.push_back(failing());
  tasks.push_back(task(30.0));
  tasks.push_back(task(30.0));
  std::exception_ptr caller_error;
  boost::asio::co_spawn(ioc, gather(std::move(tasks)),
                        [&](const std::exception_ptr& e, const std::vector<int>&) { caller_error = e; });
  ioc.run();  // returns only once the two long tasks have ended
  ASSERT_TRUE(caller_error);
  // The caller must get the original failure, not the cancellation errors that it caused in the
  // other tasks.
  EXPECT_THROW(std::rethrow_exception(caller_error), std::runtime_error);
  EXPECT_EQ(finished_tasks, 1);
  EXPECT_EQ(cancelled_tasks, 2);
}

}  // namespace
}  // namespace rag
