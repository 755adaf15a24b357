// A counting semaphore for coroutines on the event loop that hands permits out in strict
// arrival order (FIFO). Used for the import limit, the embedding client's concurrency and
// the OCR client's page slots. All calls happen on the event-loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>

namespace rag {

class FairSemaphore {
 public:
  //! A held permit, released when it goes out of scope (or by release()).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(FairSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    FairSemaphore* owner_ = nullptr;
  };

  explicit FairSemaphore(std::size_t permits) : permits_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  //! Waits for a permit; a cancelled wait throws operation_aborted and takes no permit.
  boost::asio::awaitable<void> acquire();
  //! acquire() wrapped in a Permit.
  boost::asio::awaitable<Permit> hold();
  //! Gives a permit back: to the longest waiter when there is one.
  void release();

  std::size_t available() const { return permits_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  std::size_t permits_;          // free permits; only non-zero while nobody waits
  std::list<Waiter*> waiters_;   // in arrival order
};

}  // namespace rag
