/*
 * Loads the configuration and refuses one with a problem, and finds the data directory from the
 * option or from that configuration.
 */
#include "cli/cli_config.hpp"

#include "base/program_dir.hpp"
#include "config/dotenv.hpp"
#include "config/paths.hpp"

namespace rag::cli {

// The .env file is loaded first, so that it is in place when the configuration is read.
RAGDatabaseConfig checked_config(const std::optional<std::string>& path) {
  load_dotenv(program_dir() / ".env");
  RAGDatabaseConfig config = load_rag_config(path);
  if (const auto problem = first_config_problem(config)) throw ConfigError("配置文件无法使用: " + *problem);
  return config;
}

std::filesystem::path data_dir_of(const Arguments& args) {
  // With the option given the configuration is not read at all, so a broken configuration file
  // does not stop the command.
  if (const auto given = args.value("--data-dir")) return *given;
  return paths::default_data_dir(checked_config());
}

}  // namespace rag::cli
