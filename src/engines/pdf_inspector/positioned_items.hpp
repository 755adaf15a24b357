// Turns one page's content into positioned items: one per run of one font and size on a line,
// one per embedded image, in PDF coordinates (points, origin bottom-left).
#pragma once

#include "engines/pdf_inspector/page_content.hpp"
#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <vector>

namespace rag::pdf_inspector {

//! Appends the items of a page (page_number 1-based): text runs first, then images.
void append_positioned_items(const PageContent& page, int page_number, std::vector<TextItem>& out);

}  // namespace rag::pdf_inspector
