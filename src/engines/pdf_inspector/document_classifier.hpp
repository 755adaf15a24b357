// Classifies a document from its pages' statistics: the kind of document, the pages without
// a usable text layer, broken font encodings and the pages with tables.
//
// A page needs OCR when images cover at least 5% of it and it has fewer than 20 readable
// characters, or when its unreadable characters outnumber its readable ones. The document is
// "text_based" when no page needs OCR, "mixed" when some do, "scanned" when all do and each
// of them is mostly (70% or more) one image, else "image_based". Encodings count as broken
// when at least 5 glyphs and 2% of all non-blank glyphs map to no readable character.
#pragma once

#include "engines/pdf_inspector/page_summary.hpp"

#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct Classification {
  std::string pdf_type;
  bool has_encoding_issues = false;
  std::vector<int> pages_needing_ocr;  //!< 1-based
  std::vector<int> pages_with_tables;  //!< 1-based
};

Classification classify(const std::vector<PageStats>& pages);

}  // namespace rag::pdf_inspector
