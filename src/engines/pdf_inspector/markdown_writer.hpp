// Writes a document's pages as Markdown: headings from font size relative to the body size,
// the lines of one block joined into a paragraph, tables as pipe tables, blank lines between.
#pragma once

#include "engines/pdf_inspector/page_summary.hpp"

#include <string>
#include <vector>

namespace rag::pdf_inspector {

std::string write_markdown(const std::vector<PageSummary>& pages);

}  // namespace rag::pdf_inspector
