// Memory freed by a large piece of work goes back to the system when the work ends, instead of
// staying with the allocator for the life of the process.
#pragma once

namespace rag {

//! On destruction, returns the allocator's free memory to the system (glibc's malloc_trim).
//! Declare it first in a scope whose locals hold much memory, so that it runs after them.
class ReturnFreedMemory {
 public:
  ReturnFreedMemory() = default;
  ~ReturnFreedMemory();
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
};

}  // namespace rag
