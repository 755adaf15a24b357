// Tells a page that shows nothing but its background (an empty page, a white fill, a scan of
// blank paper with faint noise or a speck of dust) from one that carries ink, however little:
// a line of text, a rule, a picture. The page is rendered small in grey, as it displays, and
// the ink standing out from its most common tone is measured.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <string_view>

namespace rag::pdf_inspector {

//! Whether the first page of the PDF in `pdf_bytes` shows nothing but its background.
//! Throws EngineError when the document cannot be opened or the page not rendered.
bool is_blank_page(std::string_view pdf_bytes, const EngineOptions& options = {});

}  // namespace rag::pdf_inspector
