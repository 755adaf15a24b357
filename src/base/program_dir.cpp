/*
 * Follows Linux's link to the running executable and returns the directory above it.
 */
#include "base/program_dir.hpp"

namespace rag {

std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace rag
