// ragctl: the command-line tool over the service's library code.
#include "base/log.hpp"
#include "cli/commands.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

struct Command {
  const char* name;
  int (*run)(int, char**);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"config", rag::cli::run_config_command, "print the effective configuration as JSON (secrets masked)"},
    {"parse", rag::cli::run_parse_command, "FILE.pdf [--ocr-configured] [--markdown]: probe, route and content blocks"},
    {"convert", rag::cli::run_convert_command, "FILE [--format csv]: an office document as Markdown"},
    {"store", rag::cli::run_store_command, "stats [--data-dir D]: chunk count, dimension, capacity, files"},
    {"check", rag::cli::run_check_command, "[--data-dir D] [--repair]: the stores and stored files agree (or are repaired)"},
    {"segment", rag::cli::run_segment_command, "[TEXT...]: the keyword index's tokens, one per line"},
    {"clean", rag::cli::run_clean_command, "FILE.md [--stats]: the cleaned Markdown (or its statistics)"},
    {"chunk", rag::cli::run_chunk_command, "FILE.pdf|CONTENT_LIST.json [--config rag.json]: chunks as JSON lines"},
    {"import", rag::cli::run_import_command, "PATH... [--jobs N] [--json] [--server URL]: import PDFs and folders"},
    {"search", rag::cli::run_search_command, "QUERY [--paper ID]... [--top-k N] [--server URL]: search a running service"},
    {"reembed", rag::cli::run_reembed_command, "[--detach] [--server URL]: embed the library again with the configured model"},
    {"status", rag::cli::run_status_command, "[--server URL]: what a running service is doing, from its metrics"},
};

void print_help() {
  std::printf("usage: ragctl COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : kCommands) std::printf("  %-10s %s\n", c.name, c.summary);
  std::printf("\nragctl COMMAND --help shows a command's own arguments.\n");
}

}  // namespace

int main(int argc, char** argv) {
  rag::log::configure();
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    print_help();
    return argc < 2 ? 2 : 0;
  }
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      try {
        return c.run(argc - 1, argv + 1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ragctl %s: %s\n", c.name, e.what());
        return 1;
      }
    }
  }
  std::fprintf(stderr, "ragctl: unknown command '%s'\n\n", argv[1]);
  print_help();
  return 2;
}
