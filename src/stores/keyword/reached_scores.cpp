#include "stores/keyword/reached_scores.hpp"

#include <algorithm>
#include <bit>

namespace rag {

void ReachedScores::reset(std::size_t reach) {
  for (std::uint32_t index : reached_) slots_[index] = Slot{};
  reached_.clear();
  // At most half full, so that probes stay short.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * reach, 16));
  if (slots_.size() < capacity) slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
}

}  // namespace rag
