#include "cli/import_limit.hpp"

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/program_dir.hpp"

#include <algorithm>

namespace rag::cli {

std::size_t configured_import_limit() {
  load_dotenv(program_dir() / ".env");
  return static_cast<std::size_t>(std::max(1, load_rag_config().max_concurrent_imports));
}

std::size_t default_import_jobs() { return configured_import_limit(); }

}  // namespace rag::cli
