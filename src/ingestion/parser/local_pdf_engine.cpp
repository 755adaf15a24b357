#include "ingestion/parser/local_pdf_engine.hpp"

namespace rag {
namespace {

class MupdfEngine final : public LocalPdfEngine {
 public:
  pdf_inspector::PdfAnalysis analyze(const std::string& path) const override { return pdf_inspector::analyze(path); }
};

}  // namespace

std::shared_ptr<const LocalPdfEngine> make_mupdf_engine() { return std::make_shared<MupdfEngine>(); }

}  // namespace rag
