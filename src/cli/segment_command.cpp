// ragctl segment: shows how the keyword index tokenizes a text.
#include "cli/commands.hpp"

#include "stores/keyword/bm25_tokenizer.hpp"

#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

namespace rag::cli {

int run_segment_command(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << "usage: ragctl segment [TEXT...]\n"
                 "Prints the tokens the keyword index keeps for TEXT (words joined by blanks),\n"
                 "or for standard input when no text is given, one per line.\n";
    return 0;
  }
  std::string text;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      if (i > 1) text += ' ';
      text += argv[i];
    }
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  try {
    std::string out;
    for_each_bm25_token(text, [&](std::string_view token) {
      out += token;
      out += '\n';
    });
    std::cout << out;
  } catch (const std::exception& e) {
    std::cerr << "ragctl segment: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace rag::cli
