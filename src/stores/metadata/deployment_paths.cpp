/*
 * Derives a root directory from a data directory and joins relative paths to it. Link resolution
 * and existence checks report through error codes, so their failures select a fallback instead of
 * throwing.
 */
#include "stores/metadata/deployment_paths.hpp"

namespace rag {

namespace fs = std::filesystem;

DeploymentPaths DeploymentPaths::of_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(data_dir), ec);
  // Tidies the path as text only; links stay unresolved.
  if (ec) resolved = fs::absolute(data_dir).lexically_normal();
  // A trailing separator ("data/rag/") names the same directory.
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  // For /srv/app/data/rag the root is /srv/app.
  return {resolved.parent_path().parent_path()};
}

fs::path DeploymentPaths::uploads_dir() const { return root / "data" / "uploads"; }

fs::path DeploymentPaths::resolve(const std::string& file_path) const {
  fs::path p(file_path);
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path joined = root / p;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : resolved;
}

std::optional<fs::path> DeploymentPaths::existing_file(const std::optional<std::string>& file_path) const {
  if (!file_path || file_path->empty()) return std::nullopt;
  const fs::path p(*file_path);
  const fs::path candidate = p.is_absolute() ? p : root / p;
  std::error_code ec;
  // A check that fails with an error also ends in nullopt.
  if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace rag
