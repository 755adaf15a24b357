// ragctl convert: runs the document converter over one file and prints the Markdown.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "engines/anydoc/anydoc.hpp"

namespace rag::cli {

int run_convert_command(int argc, char** argv) {
  std::optional<std::string> path;
  std::optional<std::string> format;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (!path && arg.rfind("--", 0) != 0) {
      path = arg;
    } else {
      path.reset();
      break;
    }
  }
  if (!path) {
    std::cerr << "usage: ragctl convert FILE [--format csv]\n";
    return 2;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << *path << "\n";
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    std::cout << anydoc::convert_document(bytes, format);
    return 0;
  } catch (const anydoc::ConversionError& e) {
    std::cerr << anydoc::failure_kind_name(e.kind()) << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace rag::cli
