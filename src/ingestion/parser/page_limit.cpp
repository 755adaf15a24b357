/*
 * Compares the page count a PDF declares with a configured maximum.
 */
#include "ingestion/parser/page_limit.hpp"

#include "engines/pdf_io/pdf_io.hpp"

#include <fmt/format.h>

namespace rag {

void check_page_limit(const std::string& path, long long max_pages, const std::string& setting) {
  long long pages = 0;
  try {
    pages = pdf_io::declared_page_count(path);
  } catch (const std::exception&) {
    return;
  }
  // At a limit of 2000, 2000 pages pass and 2001 throw.
  if (pages > max_pages)
    throw ParseLimitExceeded(fmt::format("PDF 共 {} 页,超过页数上限 {} ({})", pages, max_pages, setting));
}

}  // namespace rag
