// The BM25 sums of the entries a query's postings reach, in an open-addressing table sized to
// those postings: a query costs what its postings cost, whatever the size of the index. One
// table is kept per thread and reused, so it is allocated once for the largest query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rag {

class ReachedScores {
 public:
  using Position = std::uint32_t;

  ReachedScores() { reset(0); }
  //! Empties the table for a query whose postings reach at most `reach` entries.
  void reset(std::size_t reach);
  //! Adds part to the sum of the entry at position; an entry first reached starts at 0.
  void add(Position position, double part) {
    Slot& slot = slots_[index_of(position)];
    if (slot.position == kEmpty) {
      slot.position = position;
      slot.sum = 0;
      reached_.push_back(static_cast<std::uint32_t>(&slot - slots_.data()));
    }
    slot.sum += part;
  }
  //! The sum of the entry at position, 0 when no posting reached it.
  double sum(Position position) const {
    const Slot& slot = slots_[index_of(position)];
    return slot.position == kEmpty ? 0.0 : slot.sum;
  }
  //! Calls f(position, sum) for each reached entry, in the order they were first reached.
  template <class F>
  void for_each(F f) const {
    for (std::uint32_t index : reached_) f(slots_[index].position, slots_[index].sum);
  }

 private:
  static constexpr Position kEmpty = ~Position{0};
  struct Slot {
    Position position = kEmpty;
    double sum = 0;
  };
  //! The slot holding position, or the empty one where it would go (linear probing).
  std::size_t index_of(Position position) const {
    std::size_t index = (position * 0x9E3779B97F4A7C15ull) >> shift_;
    while (slots_[index].position != position && slots_[index].position != kEmpty) index = (index + 1) & mask_;
    return index;
  }

  std::vector<Slot> slots_;  //!< the first mask_ + 1 are in use
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> reached_;  //!< slots filled since reset, in the order filled
};

}  // namespace rag
