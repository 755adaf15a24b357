/*
 * Picks the deployment root and the data directory from RAG_DATA_DIR, where an empty value counts
 * as unset, and falls back in the end to the current working directory.
 */
#include "config/paths.hpp"

#include <cstdlib>

namespace rag::paths {

DeploymentPaths deployment_from_environment() {
  const char* data_dir = std::getenv("RAG_DATA_DIR");
  if (data_dir && *data_dir) return DeploymentPaths::of_data_dir(data_dir);
  return {std::filesystem::current_path()};
}

std::filesystem::path default_data_dir(const RAGDatabaseConfig& config) {
  if (const char* env = std::getenv("RAG_DATA_DIR"); env && *env) return env;
  if (!config.storage.data_dir.empty()) return config.storage.data_dir;
  return std::filesystem::current_path();
}

}  // namespace rag::paths
