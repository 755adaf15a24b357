/*
 * Derives locations from the environment and the current directory at each call, keeping no state;
 * the variants without a root argument start from deployment_root().
 */
#include "paths.hpp"

#include <cstdlib>

namespace rag::paths {

namespace fs = std::filesystem;

fs::path root_of_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  // The directory need not exist yet: links are resolved in the part that does, and the rest is
  // appended.
  fs::path resolved = fs::weakly_canonical(fs::absolute(data_dir), ec);
  // Without link resolution, dots are still removed from the text, so that going up two levels
  // works.
  if (ec) resolved = fs::absolute(data_dir).lexically_normal();
  // A trailing separator ("data/rag/") names the same directory.
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  // Both "/srv/app/data/rag" and "/srv/app/data/rag/" give "/srv/app".
  return resolved.parent_path().parent_path();
}

fs::path deployment_root() {
  const char* data_dir = std::getenv("RAG_DATA_DIR");
  if (data_dir && *data_dir) return root_of_data_dir(data_dir);
  return fs::current_path();
}

fs::path uploads_dir_under(const fs::path& root) { return root / "data" / "uploads"; }

fs::path uploads_dir() { return uploads_dir_under(deployment_root()); }

fs::path resolve_under(const fs::path& root, const std::string& file_path) {
  const fs::path p(file_path);
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path joined = root / p;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : resolved;
}

fs::path resolve_fs(const std::string& file_path) { return resolve_under(deployment_root(), file_path); }

std::optional<fs::path> paper_file_path(const std::optional<std::string>& file_path) {
  if (!file_path || file_path->empty()) return std::nullopt;
  const fs::path p(*file_path);
  const fs::path candidate = p.is_absolute() ? p : deployment_root() / p;
  std::error_code ec;
  // A failed check, such as a directory that may not be searched, counts as no file instead of
  // throwing.
  if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace rag::paths
