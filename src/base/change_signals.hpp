// Wakes the coroutines that watch a key when a change under that key is signalled from any
// thread: a progress stream learns of a write to its record at once instead of at its next poll.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rag {

class ChangeSignals {
  struct Waiter;

 public:
  //! Interest in one key, held by one coroutine on its event loop.
  class Watch {
   public:
    //! Watches key from now until destroyed; loop is the executor its waits run on.
    Watch(ChangeSignals& signals, std::string key, const boost::asio::any_io_executor& loop);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    //! Returns true at once when the key was signalled since the last wait returned, else waits
    //! until it is (true) or until deadline (false). Another cancellation is thrown as such.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    ChangeSignals& signals_;
    std::string key_;
    std::shared_ptr<Waiter> waiter_;
  };

  //! Wakes every watch of key; any thread. A watch not waiting right now returns from its next
  //! wait at once.
  void signal(const std::string& key);

 private:
  std::mutex mutex_;  //!< guards watches_
  std::multimap<std::string, std::weak_ptr<Waiter>, std::less<>> watches_;
};

}  // namespace rag
