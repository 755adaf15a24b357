// How many files ragctl import keeps in flight by default: the service's import limit
// (max_concurrent_imports). The service runs that many imports at once, and a progress stream
// tells ragctl of an import's end the moment it is written, so the next file is uploaded while
// the other imports keep the cores busy. The service offers no endpoint for its limit, so
// ragctl reads the configuration the way the service does: the .env beside the program, then
// settings.json and rag.json from the installation tree, the state root and the working
// directory.
#pragma once

#include <cstddef>

namespace rag::cli {

//! The configured import limit, at least 1 (5 when nothing configures it).
std::size_t configured_import_limit();

//! The default of --jobs: the configured import limit.
std::size_t default_import_jobs();

}  // namespace rag::cli
