#include "stores/keyword/text_arena.hpp"

#include <algorithm>
#include <cstring>

namespace rag {
namespace {

// Blocks double from the first to the largest step, so that a small index stays small.
constexpr std::size_t kFirstBlock = 64u << 10;
constexpr std::size_t kLargestStep = 16u << 20;

}  // namespace

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  reserve(text.size());
  char* at = blocks_.back().data() + next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  used_ += text.size();
  return {at, text.size()};
}

void TextArena::reserve(std::size_t bytes) {
  if (blocks_.empty() || blocks_.back().size() - next_ < bytes) add_block(bytes);
}

void TextArena::add_block(std::size_t at_least) {
  const std::size_t step = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size(), kLargestStep);
  blocks_.emplace_back(std::max(at_least, step));
  next_ = 0;
}

void TextArena::clear() {
  blocks_.clear();
  next_ = 0;
  used_ = 0;
}

}  // namespace rag
