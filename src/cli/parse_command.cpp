// ragctl parse: shows an operator why a paper goes where it goes, without importing it.
#include "cli/commands.hpp"

#include "base/py_json.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "ingestion/parser/route.hpp"
#include "pipeline_types/errors.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace rag::cli {
namespace {

// Takes operands.front() without a check, relying on parse_spec's min_operands of 1. Returns 0
// once the JSON is written and 1 when parsing or building it throws.
int run(const Arguments& args) {
  const std::string& path = args.operands.front();
  // Thrown outside the try below, so this error leaves run() for the caller instead of getting the
  // "ragctl parse:" prefix and status 1. A directory fails here too, since it is not a regular
  // file.
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("文件不存在: " + path);
  try {
    auto [probe, extract] = PdfInspectorParser().parse_with_probe(path);
    boost::json::array blocks;
    for (const ContentBlock& block : extract.build_content_list()) blocks.push_back(block.to_json());
    // The route depends on the probe and the --ocr-configured flag passed here; this command reads
    // no configuration itself.
    boost::json::object out{{"file", path},
                            {"probe", probe.to_json()},
                            {"route", route(probe, args.has("--ocr-configured")).to_json()},
                            {"page_count", extract.page_count},
                            {"content_list", std::move(blocks)}};
    if (args.has("--markdown")) out["markdown"] = extract.markdown;
    // The whole text is built before anything is written, so an exception up to here leaves
    // standard output empty.
    std::string text = pyjson::dumps(out, {.ensure_ascii = false});
    text += '\n';
    std::fputs(text.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::string message = std::string("ragctl parse: ") + e.what();
    // Only exceptions that map to an ErrorCode get the suffix, giving "ragctl parse: message
    // [code]"; others print the message alone.
    if (const std::optional<ErrorCode> code = error_code_of(e))
      message += " [" + std::string(error_code_text(*code)) + "]";
    message += '\n';
    std::fputs(message.c_str(), stderr);
    return 1;
  }
}

CommandSpec parse_spec() {
  return {.operands = "FILE.pdf",
          .description =
              "Shows why a paper goes where it goes: the probe, the route decision, the page count and\n"
              "the content list of one PDF as one JSON object.\n",
          .options = {{"--ocr-configured", nullptr, "route as if the cloud OCR channel were configured"},
                      {"--markdown", nullptr, "add the local parse's Markdown"}},
          .min_operands = 1,
          .max_operands = 1};
}

}  // namespace

Command parse_command() {
  return {"parse", "the probe, route and content blocks of one PDF, without importing it", parse_spec, run};
}

}  // namespace rag::cli
