// The local PDF engine as the parser sees it: one pass that yields the document result and
// the positioned items. The MuPDF engine is the real one; tests put others in its place.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"
#include "ingestion/parser/parser_config.hpp"

#include <memory>
#include <string>

namespace rag {

class LocalPdfEngine {
 public:
  virtual ~LocalPdfEngine() = default;
  //! Whole-document result and positioned items of one file; throws on failure.
  virtual pdf_inspector::PdfAnalysis analyze(const std::string& path) const = 0;
};

//! The engine's options from the parser settings: its limits per page.
pdf_inspector::EngineOptions engine_options(const ParserConfig& config);

//! The engine over MuPDF with these options (by default in strict mode: files needing repair
//! are refused).
std::shared_ptr<const LocalPdfEngine> make_mupdf_engine(const pdf_inspector::EngineOptions& options = {});

}  // namespace rag
