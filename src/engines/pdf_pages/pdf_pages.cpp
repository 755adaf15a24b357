/*
 * Opens the source once with recovery on, then copies each page into a fresh document and collects
 * the written bytes, so the result holds all pages in memory at once.
 */
#include "engines/pdf_pages/pdf_pages.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace rag::pdf_pages {

std::vector<std::string> split_into_single_pages(const std::string& path) {
  QPDF source;
  source.setSuppressWarnings(true);
  source.setAttemptRecovery(true);
  source.processFile(path.c_str());
  std::vector<std::string> pages;
  for (auto& page : QPDFPageDocumentHelper(source).getAllPages()) {
    QPDF single;
    single.emptyPDF();
    QPDFPageDocumentHelper(single).addPage(page, false);
    QPDFWriter writer(single);
    writer.setOutputMemory();
    writer.setDeterministicID(true);  // the same page always gives the same bytes
    writer.write();
    // getBuffer hands the buffer over to the caller, so the unique_ptr frees it after the bytes
    // are copied.
    std::unique_ptr<Buffer> bytes(writer.getBuffer());
    pages.emplace_back(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
  }
  return pages;
}

}  // namespace rag::pdf_pages
