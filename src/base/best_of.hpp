// The best few of a long stream under a strict order, read once: the kept items sit in a heap
// whose front is the worst of them, so each later item is compared with that one only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace rag {

template <typename T, typename Before>
class BestOf {
 public:
  //! Keeps at most `count` items; before(a, b) holds when a ranks ahead of b.
  BestOf(std::size_t count, Before before) : count_(count), before_(std::move(before)) { kept_.reserve(count); }

  void offer(const T& item) {
    if (kept_.size() < count_) {
      kept_.push_back(item);
      std::push_heap(kept_.begin(), kept_.end(), before_);
    } else if (count_ > 0 && before_(item, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), before_);
      kept_.back() = item;
      std::push_heap(kept_.begin(), kept_.end(), before_);
    }
  }

  //! Whether `count` items are kept, so that only better ones get in.
  bool full() const { return kept_.size() == count_; }
  //! The worst item kept; there must be one.
  const T& worst() const { return kept_.front(); }
  //! The kept items, in no particular order.
  const std::vector<T>& items() const { return kept_; }

  //! The kept items, best first.
  std::vector<T> sorted() && {
    std::sort_heap(kept_.begin(), kept_.end(), before_);
    return std::move(kept_);
  }

 private:
  std::size_t count_;
  Before before_;
  std::vector<T> kept_;
};

}  // namespace rag
