// The data directory of the commands that read a library's files directly.
#pragma once

#include <filesystem>

namespace rag::cli {

//! The directory of --data-dir when none is given: RAG_DATA_DIR when set and not empty, else
//! the working directory.
std::filesystem::path default_data_dir();

}  // namespace rag::cli
