// ragctl config: the configuration the service would run with, as JSON: every key's value in
// force (defaults included), secrets masked, the data directory and the files read, in order.
#include "base/py_json.hpp"
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

#include <cstdio>

namespace rag::cli {

namespace {

int run(const Arguments& args) {
  const RAGDatabaseConfig config = checked_config(args.value("--config"));
  boost::json::object out = to_masked_json(config);
  out["data_dir"] = paths::default_data_dir(config).string();
  boost::json::array files;
  for (const ConfigSource& source : config.sources) files.emplace_back(source.path);
  out["files_read"] = std::move(files);
  std::printf("%s\n", pyjson::dumps(out, {.ensure_ascii = false}).c_str());
  return 0;
}

CommandSpec config_spec() {
  return {.operands = "",
          .description =
              "Prints the configuration the service would run with: every key's value in force, defaults\n"
              "included, secrets masked; then data_dir and files_read, the files read in order. A file\n"
              "that is not a JSON object exits with 2 naming the file and the problem.\n",
          .options = {{"--config", "FILE",
                       "read only this file (the shape of settings.json or of rag.json),\n"
                       "with ${NAME} replaced by environment variables"}},
          .max_operands = 0};
}

}  // namespace

Command config_command() {
  return {"config", "print the configuration in force as JSON (secrets masked)", config_spec, run};
}

}  // namespace rag::cli
