// The deployment that the environment names: the root follows RAG_DATA_DIR (two levels above it)
// so that every start of the service and of ragctl over one data directory agrees on it.
#pragma once

#include "stores/metadata/deployment_paths.hpp"

namespace rag::paths {

//! Two levels above RAG_DATA_DIR (made absolute, links resolved) when it is set and not
//! empty; else the current working directory. Read once at start-up and passed down.
DeploymentPaths deployment_from_environment();

}  // namespace rag::paths
