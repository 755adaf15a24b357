// The configuration and data directory as ragctl sees them: the service's own rules (.env
// beside the program, the same files, the same default data directory), but a file that cannot
// be used stops the command instead of counting as empty.
#pragma once

#include "cli/arguments.hpp"
#include "config/config.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace rag::cli {

//! A configuration file that cannot be used; the command exits with 2 naming it.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! The configuration in force (merged, or the explicit file at path); throws ConfigError.
RAGDatabaseConfig checked_config(const std::optional<std::string>& path = std::nullopt);

//! --data-dir when given, else the data directory the service would use.
std::filesystem::path data_dir_of(const Arguments& args);

}  // namespace rag::cli
