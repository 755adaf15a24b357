// ragctl parse: shows an operator why a paper goes where it goes, without importing it.
#include "cli/commands.hpp"

#include "base/py_json.hpp"
#include "pipeline_types/errors.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "ingestion/parser/route.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace rag::cli {
namespace {

constexpr const char* kUsage = "usage: ragctl parse FILE.pdf [--ocr-configured] [--markdown]\n";

}  // namespace

int run_parse_command(int argc, char** argv) {
  std::string path;
  bool ocr_configured = false, with_markdown = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ocr-configured") ocr_configured = true;
    else if (arg == "--markdown") with_markdown = true;
    else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (path.empty() && !arg.starts_with("--")) path = arg;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    auto [probe, extract] = PdfInspectorParser().parse_with_probe(path);
    boost::json::array blocks;
    for (const ContentBlock& block : extract.build_content_list()) blocks.push_back(block.to_json());
    boost::json::object out{{"file", path},
                            {"probe", probe.to_json()},
                            {"route", route(probe, ocr_configured).to_json()},
                            {"page_count", extract.page_count},
                            {"content_list", std::move(blocks)}};
    if (with_markdown) out["markdown"] = extract.markdown;
    std::string text = pyjson::dumps(out, {.ensure_ascii = false});
    text += '\n';
    std::fputs(text.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::string message = std::string("ragctl parse: ") + e.what();
    if (const std::optional<ErrorCode> code = error_code_of(e))
      message += " [" + std::string(error_code_text(*code)) + "]";
    message += '\n';
    std::fputs(message.c_str(), stderr);
    return 1;
  }
}

}  // namespace rag::cli
