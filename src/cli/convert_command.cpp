// ragctl convert: runs the document converter over one file and prints the Markdown.
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"
#include "engines/anydoc/anydoc.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace rag::cli {

namespace {

// Relies on convert_spec requiring one operand. The limits are read before the document is opened,
// so an unusable configuration stops the command first.
int run(const Arguments& args) {
  const std::string& path = args.operands.front();
  const anydoc::SafetyLimits limits = checked_config(args.value("--config")).converter.limits();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取文件: " + path);
  // The whole document is held in memory. The parentheses around the first iterator keep this from
  // being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    // Conversion finishes before anything is printed, so a failed one leaves standard output
    // empty.
    std::cout << anydoc::convert_document(bytes, args.value("--format"), limits);
    return 0;
  } catch (const anydoc::ConversionError& e) {
    // Only conversion failures become status 1 here; other exceptions pass on to the caller.
    std::cerr << anydoc::failure_kind_name(e.kind()) << ": " << e.what() << "\n";
    return 1;
  }
}

CommandSpec convert_spec() {
  return {
      .operands = "FILE",
      .description =
          "Converts one document with the service's converter, under the limits of its converter\n"
          "settings, and prints its Markdown, or the failure kind and message.\n",
      .options = {{"--format", "NAME", "the document's format when its content does not tell (csv)"},
                  {"--config", "FILE", "take the converter settings from this file (settings.json or rag.json shape)"}},
      .min_operands = 1,
      .max_operands = 1};
}

}  // namespace

Command convert_command() {
  return {"convert", "an office document (docx, xlsx, pptx, odt, epub, rtf, doc, ...) as Markdown", convert_spec, run};
}

}  // namespace rag::cli
