// Reads the text of a one-page PDF for the local OCR endpoint: the page's text layer through
// MuPDF's structured text, or, for a page without text, the page rendered and recognised
// with Tesseract (chi_sim+eng) when the build has it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace rag::local_models {

//! The document could not be opened or its first page not read.
class PageReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Whether image-only pages can be recognised (Tesseract built in and its data present).
bool ocr_engine_available();

//! The first page's text as Markdown paragraphs; empty when nothing could be read.
std::string page_markdown(std::string_view pdf_bytes);

}  // namespace rag::local_models
