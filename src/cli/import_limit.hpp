// The service's import limit (max_concurrent_imports), the default number of files ragctl import
// keeps going at once. The service offers no endpoint for it, so ragctl reads the configuration
// the way the service does: the .env beside the program, then settings.json and rag.json from the
// installation tree, the state root and the working directory.
#pragma once

#include <cstddef>

namespace rag::cli {

//! The configured limit, at least 1 (5 when nothing configures it).
std::size_t configured_import_limit();

}  // namespace rag::cli
