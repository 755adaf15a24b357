// Where the service's own program files are: the directory that holds the running executable.
#pragma once

#include <filesystem>

namespace rag {

//! Directory of the running executable (resolved); the working directory when unknown.
std::filesystem::path program_dir();

}  // namespace rag
