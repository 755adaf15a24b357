// The process's limit of open file descriptors, which bounds its connections and open files.
#pragma once

#include <cstdint>

namespace rag {

//! Raises the soft limit of open file descriptors to the hard limit and returns the soft limit
//! then in force; 0 when it cannot be read or is unlimited.
std::uint64_t raise_open_file_limit();

}  // namespace rag
