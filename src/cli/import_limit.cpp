/*
 * Reads the import limit from the checked configuration, raised to 1 before the unsigned cast so
 * that a negative value cannot turn huge.
 */
#include "cli/import_limit.hpp"

#include "cli/cli_config.hpp"

#include <algorithm>

namespace rag::cli {

std::size_t configured_import_limit() {
  return static_cast<std::size_t>(std::max(1, checked_config().max_concurrent_imports));
}

std::size_t default_import_jobs() { return configured_import_limit(); }

}  // namespace rag::cli
