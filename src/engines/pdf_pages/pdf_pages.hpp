// Splits a PDF into one-page PDF documents (each page with the resources it uses), read
// tolerantly with qpdf and written to memory. Blocking: call it on a worker thread.
#pragma once

#include <string>
#include <vector>

namespace rag::pdf_pages {

//! The bytes of one single-page document per page, in page order; qpdf's failure propagates
//! when the file cannot be read.
std::vector<std::string> split_into_single_pages(const std::string& path);

}  // namespace rag::pdf_pages
