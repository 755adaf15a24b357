// Cuts one page's Markdown into the elements the page chunker gathers: headings, pipe tables,
// image placeholder lines, $$ formulas and paragraphs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rag {

enum class ElementKind { kHeading, kTable, kImage, kFormula, kPara };

struct PageElement {
  ElementKind kind = ElementKind::kPara;
  std::string text;
  int level = 0;  //!< 1..6 for headings
};

//! The page's elements in order. An unterminated $$ block runs to the end of the page.
std::vector<PageElement> split_elements(std::string_view page_markdown);

}  // namespace rag
