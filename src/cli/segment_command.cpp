// ragctl segment: shows how the keyword index tokenizes a text.
#include "cli/commands.hpp"

#include "stores/keyword/bm25_tokenizer.hpp"

#include <iostream>
#include <iterator>
#include <string>

namespace rag::cli {

namespace {

int run(const Arguments& args) {
  std::string text;
  if (!args.operands.empty()) {
    // The blank goes in once text holds something, so the operands "a" and "b" become "a b" with
    // no blank at either end.
    for (const std::string& word : args.operands) text += (text.empty() ? "" : " ") + word;
  } else {
    // Reads standard input to its end with its line breaks kept, so the tokenizer sees the whole
    // text at once and not line by line.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string out;
  // The callback gathers the tokens in out, which is printed in one go after the last one.
  for_each_bm25_token(text, [&](std::string_view token) {
    out += token;
    out += '\n';
  });
  std::cout << out;
  return 0;
}

CommandSpec segment_spec() {
  return {.operands = "[TEXT...]",
          .description =
              "Prints the tokens the keyword index keeps for TEXT (words joined by blanks), or for\n"
              "standard input when no text is given, one per line.\n",
          .options = {}};
}

}  // namespace

Command segment_command() {
  return {"segment", "the keyword index's tokens of a text, one per line", segment_spec, run};
}

}  // namespace rag::cli
