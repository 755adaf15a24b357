// The optional .env file beside the service's program files: NAME=value lines that fill in
// environment variables the process does not already have.
#pragma once

#include <filesystem>

namespace rag {

//! Reads the file (if it exists) and sets each variable the environment lacks; an existing
//! value, even an empty one, wins. Returns the number of variables set.
int load_dotenv(const std::filesystem::path& file);

}  // namespace rag
