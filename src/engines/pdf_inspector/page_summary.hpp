// What the document-level steps need from a page once its glyphs are gone: its lines and
// tables in reading order (for the Markdown) and its counts and coverage (for classification).
#pragma once

#include "engines/pdf_inspector/page_content.hpp"
#include "engines/pdf_inspector/table_finder.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct PageElement {
  enum class Kind { kLine, kTable };
  Kind kind = Kind::kLine;
  std::string text;       //!< trimmed line text, or the rendered pipe table
  double size = 0;        //!< the line's dominant font size
  std::size_t block = 0;  //!< lines of one MuPDF block form one paragraph
};

struct PageStats {
  std::size_t readable_chars = 0;    //!< non-blank glyphs with a usable Unicode value
  std::size_t unreadable_chars = 0;  //!< U+FFFD, private use, control characters
  double image_coverage = 0;         //!< summed image area / page area, at most 1
  double largest_image_share = 0;    //!< the largest single image's share of the page
  bool has_tables = false;
};

struct PageSummary {
  std::vector<PageElement> elements;
  PageStats stats;
};

//! Lines, tables and statistics of one page, given the tables found on it.
PageSummary summarize_page(const PageContent& page, const std::vector<FoundTable>& tables);

}  // namespace rag::pdf_inspector
