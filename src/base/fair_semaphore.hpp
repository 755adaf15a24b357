// A counting semaphore for coroutines on the event loop that hands permits out in arrival
// order (FIFO), except that a waiter may ask to go ahead of those who asked in order (a
// search's query embedding ahead of import batches). Used for the import limit, the embedding
// client's concurrency and the OCR client's page slots. All calls happen on the event-loop thread.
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
    // Releasing wakes a waiter by cancelling its timer, which throws only when the system cannot
    // cancel a timer at all; the process ends then.
    Permit& operator=(Permit&& other) noexcept;  // NOLINT(bugprone-exception-escape)
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }  // NOLINT(bugprone-exception-escape)
    void release();

   private:
    FairSemaphore* owner_ = nullptr;
  };

  //! Where a waiter queues: behind everyone (kInOrder), or ahead of every kInOrder waiter and
  //! behind the kAhead ones that asked before it (kAhead).
  enum class Turn { kInOrder, kAhead };

  explicit FairSemaphore(std::size_t permits) : permits_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  //! Waits for a permit; a cancelled wait throws operation_aborted and takes no permit.
  boost::asio::awaitable<void> acquire(Turn turn = Turn::kInOrder);
  //! acquire() wrapped in a Permit.
  boost::asio::awaitable<Permit> hold(Turn turn = Turn::kInOrder);
  //! Gives a permit back: to the longest waiter when there is one.
  void release();

  std::size_t available() const { return permits_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  std::size_t permits_;         // free permits; only non-zero while nobody waits
  std::list<Waiter*> waiters_;  // kAhead waiters first, each group in arrival order
};

}  // namespace rag
