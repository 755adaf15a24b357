// The local PDF backend: runs the local engine over one file and returns the probe that
// routing decides from, plus a lazy extract that builds content blocks only when asked.
#pragma once

#include "ingestion/parser/content_list_builder.hpp"
#include "ingestion/parser/local_pdf_engine.hpp"
#include "ingestion/parser/probe.hpp"
#include "pipeline_types/content_block.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rag {

//! Everything needed to build the content blocks of a locally parsed document later.
struct LocalExtract {
  std::string markdown;                        //!< "" when the engine gave none
  std::vector<pdf_inspector::TextItem> items;  //!< all pages
  PageDims page_dims;                          //!< from the given file's media boxes
  int page_count = 0;

  //! The content blocks of the items, computed anew on each call.
  ContentList build_content_list() const;
};

class PdfInspectorParser {
 public:
  static constexpr const char* backend_name = "pdfinspector";

  explicit PdfInspectorParser(std::shared_ptr<const LocalPdfEngine> engine = make_mupdf_engine());

  //! Probe and extract of one PDF; blocking. Throws PasswordProtectedPdf for a file that needs
  //! a user password, ParseLimitExceeded for a page beyond the engine's glyph limit, ParserError when the file's
  //! structure cannot be read or the engine fails on the file and on a rewritten copy (or the copy cannot be made). No
  //! temporary file outlives the call.
  std::pair<ProbeReport, LocalExtract> parse_with_probe(const std::string& path) const;

 private:
  std::shared_ptr<const LocalPdfEngine> engine_;  // stateless, shared by concurrent calls
};

}  // namespace rag
