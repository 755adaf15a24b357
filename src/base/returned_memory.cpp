#include "base/returned_memory.hpp"

#include <malloc.h>

namespace rag {

ReturnFreedMemory::~ReturnFreedMemory() { malloc_trim(0); }

}  // namespace rag
