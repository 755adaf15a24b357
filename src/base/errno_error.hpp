// The failure of a system call, as the exception the stores throw for it.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace rag {

//! Throws std::system_error for the current errno, with `what` saying what was being done.
[[noreturn]] inline void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace rag
