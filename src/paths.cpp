#include "paths.hpp"

#include <cstdlib>

namespace rag::paths {

namespace fs = std::filesystem;

fs::path deployment_root() {
  const char* data_dir = std::getenv("RAG_DATA_DIR");
  if (data_dir && *data_dir) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(data_dir), ec);
    if (ec) resolved = fs::absolute(data_dir).lexically_normal();
    return resolved.parent_path().parent_path();
  }
  return fs::current_path();
}

fs::path uploads_dir() { return deployment_root() / "data" / "uploads"; }

fs::path resolve_fs(const std::string& file_path) {
  const fs::path p(file_path);
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path joined = deployment_root() / p;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : resolved;
}

std::optional<fs::path> paper_file_path(const std::optional<std::string>& file_path) {
  if (!file_path || file_path->empty()) return std::nullopt;
  const fs::path p(*file_path);
  const fs::path candidate = p.is_absolute() ? p : deployment_root() / p;
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace rag::paths
