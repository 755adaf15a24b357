#include "base/py_json.hpp"
#include "cli/commands.hpp"
#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "base/program_dir.hpp"
#include "app/rag_setup.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace rag::cli {

int run_config_command(int argc, char** argv) {
  std::optional<std::string> path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ragctl config [--config FILE]\n");
      return 2;
    }
  }
  load_dotenv(program_dir() / ".env");
  const RAGDatabaseConfig config = load_rag_config(path);
  boost::json::object out = to_masked_json(config);
  out["data_dir"] = choose_data_dir(config).string();
  std::printf("%s\n", pyjson::dumps(out, {.ensure_ascii = false}).c_str());
  return 0;
}

}  // namespace rag::cli
