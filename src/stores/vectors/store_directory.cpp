/*
 * Derives the names of directories beside the store and, from which of them exist, completes or
 * rolls back a half-done replacement.
 */
#include "stores/vectors/store_directory.hpp"

#include "base/log.hpp"

#include <system_error>

namespace rag::store_directory {

namespace fs = std::filesystem;

std::optional<std::uint64_t> file_size_if_any(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

fs::path sibling(const fs::path& dir, const char* suffix) {
  // A trailing slash leaves no filename: "/data/store/" becomes "/data/store", giving
  // "/data/store.retired".
  const fs::path base = dir.has_filename() ? dir : dir.parent_path();
  return base.parent_path() / (base.filename().string() + suffix);
}

void finish_interrupted_replacement(const fs::path& dir) {
  const fs::path retired = sibling(dir, kRetiredSuffix);
  if (!fs::exists(retired)) return;
  // With dir in place, only the retired copy is deleted; without it, the built store is preferred
  // and the retired one is the fallback.
  if (!fs::exists(dir)) {
    const fs::path built = sibling(dir, kBuiltSuffix);
    const bool built_ready = fs::exists(built);
    fs::rename(built_ready ? built : retired, dir);
    log::larkspur().warn("向量库替换中断, 已换用{}的向量库", built_ready ? "新建" : "原有");
  }
  fs::remove_all(retired);
}

}  // namespace rag::store_directory
