// ragctl: the command-line tool over the service's library code.
#include "app/service_app.hpp"
#include "base/log.hpp"
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using rag::cli::Command;

// The table is built on the first call and shared by print_help and the dispatch in main, so a
// command added here is listed and can be run, in this order.
const std::vector<Command>& commands() {
  static const std::vector<Command> list{
      rag::cli::config_command(), rag::cli::parse_command(),   rag::cli::convert_command(), rag::cli::store_command(),
      rag::cli::check_command(),  rag::cli::segment_command(), rag::cli::clean_command(),   rag::cli::chunk_command(),
      rag::cli::import_command(), rag::cli::search_command(),  rag::cli::reembed_command(), rag::cli::status_command(),
      rag::cli::backup_command(), rag::cli::restore_command(),
  };
  return list;
}

void print_help(std::FILE* out) {
  std::fprintf(out, "usage: ragctl [--help] [--version] COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out, "\nragctl COMMAND --help shows a command's own arguments.\n");
}

//! Whether the arguments ask for help: "--help" or "-h" before any "--".
bool asks_for_help(const std::vector<std::string>& args) {
  // The scan stops at "--", so `ragctl search -- --help` does not print the usage text.
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Help is settled before parse_arguments runs, so `ragctl restore --help` works although the
// command needs an operand.
int run(const Command& command, const std::vector<std::string>& args) {
  try {
    const rag::cli::CommandSpec spec = command.spec();
    if (asks_for_help(args)) {
      std::fputs(rag::cli::usage_text(command.name, spec, true).c_str(), stdout);
      return 0;
    }
    // This inner try keeps spec in scope for the usage text. A UsageError thrown later by the
    // command itself, such as the one for an empty search query, is caught here too and ends with
    // 2.
    try {
      return command.run(rag::cli::parse_arguments(spec, args));
    } catch (const rag::cli::UsageError& e) {
      std::fprintf(stderr, "ragctl %s: %s\n%s", command.name, e.what(),
                   rag::cli::usage_text(command.name, spec, false).c_str());
      return 2;
    }
  } catch (const rag::cli::ConfigError& e) {
    std::fprintf(stderr, "ragctl %s: %s\n", command.name, e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ragctl %s: %s\n", command.name, e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  rag::log::configure();
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "help") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("ragctl %s\n", rag::kServiceVersion);
    return 0;
  }
  // A match implies argc > 1, which makes argv + 2 valid: for `ragctl status` it equals argv +
  // argc and the argument vector is empty.
  for (const Command& c : commands())
    if (first == c.name) return run(c, std::vector<std::string>(argv + 2, argv + argc));
  if (first.empty()) {
    std::fprintf(stderr, "ragctl: missing command\n\n");
  } else {
    std::fprintf(stderr, "ragctl: unknown command '%s'\n\n", first.c_str());
  }
  // The command list goes to stderr here because the call failed, so a script reading stdout
  // receives nothing.
  print_help(stderr);
  return 2;
}
