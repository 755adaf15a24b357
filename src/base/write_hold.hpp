// WriteHold: proof that a store's changes are kept waiting, for as long as it lives. What it
// holds (a mutex's lock, several locks, a lease on a remote index) is the store's own affair, so
// that one caller can hold the writes of several kinds of store alike.
#pragma once

#include <memory>
#include <utility>

namespace rag {

class WriteHold {
 public:
  //! Holds nothing.
  WriteHold() = default;
  //! Keeps `locks` (any movable object whose lifetime holds the writes) until the hold ends.
  template <class Locks>
  explicit WriteHold(Locks locks) : held_(std::make_unique<Held<Locks>>(std::move(locks))) {}

  //! Whether it holds anything.
  explicit operator bool() const { return held_ != nullptr; }

 private:
  struct Holding {
    virtual ~Holding() = default;
  };
  template <class Locks>
  struct Held final : Holding {
    explicit Held(Locks l) : locks(std::move(l)) {}
    Locks locks;
  };

  std::unique_ptr<Holding> held_;  //!< released last thing, with the hold
};

}  // namespace rag
