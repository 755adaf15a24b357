/*
 * Turns parser settings into engine options and wraps the pdf_inspector functions as a
 * LocalPdfEngine that keeps those options for each analysis.
 */
#include "ingestion/parser/local_pdf_engine.hpp"

#include <algorithm>

namespace rag {
namespace {

class MupdfEngine final : public LocalPdfEngine {
 public:
  explicit MupdfEngine(pdf_inspector::EngineOptions options) : options_(options) {}
  pdf_inspector::PdfAnalysis analyze(const std::string& path) const override {
    return pdf_inspector::analyze(path, options_);
  }

 private:
  pdf_inspector::EngineOptions options_;
};

}  // namespace

pdf_inspector::EngineOptions engine_options(const ParserConfig& config) {
  pdf_inspector::EngineOptions options;
  // Clamped before the cast, because a negative int would become a huge size_t: -1 gives 0.
  options.max_page_glyphs = static_cast<std::size_t>(std::max(config.max_page_glyphs, 0));
  return options;
}

std::shared_ptr<const LocalPdfEngine> make_mupdf_engine(const pdf_inspector::EngineOptions& options) {
  return std::make_shared<MupdfEngine>(options);
}

}  // namespace rag
