// The deployment that the environment names: the root follows RAG_DATA_DIR (two levels above it)
// so that every start of the service and of ragctl over one data directory agrees on it.
#pragma once

#include "config/config.hpp"
#include "stores/metadata/deployment_paths.hpp"

#include <filesystem>

namespace rag::paths {

//! Two levels above RAG_DATA_DIR (made absolute, links resolved) when it is set and not
//! empty; else the current working directory. Read once at start-up and passed down.
DeploymentPaths deployment_from_environment();

//! The data directory, for the service and ragctl alike: RAG_DATA_DIR when set and not empty,
//! else storage.data_dir, else the working directory.
std::filesystem::path default_data_dir(const RAGDatabaseConfig& config);

}  // namespace rag::paths
