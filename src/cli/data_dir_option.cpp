/*
 * Picks the data directory from the environment, falling back to the working directory.
 */
#include "cli/data_dir_option.hpp"

#include <cstdlib>

namespace rag::cli {

std::filesystem::path default_data_dir() {
  const char* from_env = std::getenv("RAG_DATA_DIR");
  // The pointer is tested first, since getenv returns null for an unset variable.
  if (from_env && *from_env) return from_env;
  return std::filesystem::current_path();
}

}  // namespace rag::cli
