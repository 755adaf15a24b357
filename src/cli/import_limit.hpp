// How many files ragctl import keeps in flight by default: twice the service's import limit
// (max_concurrent_imports). The service runs its limit of imports and has as many uploaded and
// waiting for a permit, so it starts the next import the moment one ends; ragctl itself learns
// of an end only at the progress stream's next poll (every 0.5 s), which with just the limit in
// flight leaves most permits idle when papers are small. The service offers no endpoint for its
// limit, so ragctl reads the configuration the way the service does: the .env beside the
// program, then settings.json and rag.json from the installation tree, the state root and the
// working directory.
#pragma once

#include <cstddef>

namespace rag::cli {

//! The configured import limit, at least 1 (5 when nothing configures it).
std::size_t configured_import_limit();

//! The default of --jobs: twice the configured import limit.
std::size_t default_import_jobs();

}  // namespace rag::cli
