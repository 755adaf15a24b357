/*
 * Trims glibc's heap at scope exit when its free bytes exceed the threshold.
 */
#include "base/returned_memory.hpp"

#include <malloc.h>

namespace rag {

ReturnFreedMemory::~ReturnFreedMemory() {
  if (mallinfo2().fordblks > kHeldFreeBytes) malloc_trim(0);
}

}  // namespace rag
