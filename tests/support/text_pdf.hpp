// Writes small PDF documents for tests: one page per given ASCII text line, set in Helvetica.
#pragma once

#include <string>
#include <vector>

namespace rag::test {

//! The bytes of a PDF with one page per text.
std::string make_text_pdf(const std::vector<std::string>& page_texts);

}  // namespace rag::test
