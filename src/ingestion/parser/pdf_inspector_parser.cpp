/*
 * Reads a PDF's page sizes, runs the local engine over it and splits the result into a probe for
 * routing and an extract for later use. If the engine fails, it gets one more try on a rewritten
 * temporary copy. Engine and reader exceptions are turned into the parser's own error types, which
 * callers tell apart.
 */
#include "ingestion/parser/pdf_inspector_parser.hpp"

#include "base/temp_file.hpp"
#include "engines/pdf_io/pdf_io.hpp"
#include "ingestion/parser/page_limit.hpp"
#include "ingestion/parser/parser_error.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace rag {
namespace {

PageDims read_page_dims(const std::string& path) {
  try {
    PageDims dims;
    // Pages are keyed from 1, so the first media box is stored under dims[1].
    int number = 1;
    for (const pdf_io::PageSize& size : pdf_io::page_media_boxes(path)) dims[number++] = {size.width, size.height};
    return dims;
  } catch (const pdf_io::PasswordRequired&) {
    // Keeps its own type because the caller rethrows this failure instead of turning to OCR.
    throw PasswordProtectedPdf();
  } catch (const std::exception& e) {
    throw ParserError(std::string("PDF 结构损坏,本地通道无法读取:") + e.what());
  }
}

}  // namespace

ContentList LocalExtract::build_content_list() const { return rag::build_content_list(items, page_dims); }

PdfInspectorParser::PdfInspectorParser(std::shared_ptr<const LocalPdfEngine> engine) : engine_(std::move(engine)) {}

std::pair<ProbeReport, LocalExtract> PdfInspectorParser::parse_with_probe(const std::string& path) const {
  PageDims page_dims = read_page_dims(path);
  pdf_inspector::PdfAnalysis analysis;
  try {
    analysis = engine_->analyze(path);
  } catch (const pdf_inspector::LimitExceeded& e) {
    // Goes straight out without trying a rewritten copy.
    throw ParseLimitExceeded(std::string("PDF 单页内容超过上限 (parser.max_page_glyphs):") + e.what());
  } catch (const std::exception&) {
    // The engine refuses damaged structure; a clean copy with a rebuilt cross-reference table
    // usually reads.
    try {
      TemporaryFile copy("rag-parse-", ".pdf", pdf_io::rewrite_to_memory(path));
      analysis = engine_->analyze(copy.path());
    } catch (const std::exception& e) {
      throw ParserError(std::string("本地解析失败(含重写归一化):") + e.what());
    }
  }
  // The probe must be taken first: it counts images in analysis.items, which the next statement
  // moves away.
  ProbeReport probe = probe_from_result(analysis.result, &analysis.items);
  LocalExtract extract{analysis.result.markdown.value_or(""), std::move(analysis.items), std::move(page_dims),
                       analysis.result.page_count};
  return {std::move(probe), std::move(extract)};
}

}  // namespace rag
