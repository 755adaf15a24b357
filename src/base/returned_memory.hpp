// Memory freed by a large piece of work goes back to the system when the work ends, instead of
// staying with the allocator for the life of the process.
#pragma once

#include <cstddef>

namespace rag {

//! On destruction, returns the allocator's free memory to the system (glibc's malloc_trim) when
//! it holds more than kHeldFreeBytes of it: trimming walks every free page and the next work
//! faults the pages in again, which costs more than the memory is worth after small work.
//! Declare it first in a scope whose locals hold much memory, so that it runs after them.
class ReturnFreedMemory {
 public:
  static constexpr std::size_t kHeldFreeBytes = std::size_t{32} << 20;

  ReturnFreedMemory() = default;
  ~ReturnFreedMemory();
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
};

}  // namespace rag
