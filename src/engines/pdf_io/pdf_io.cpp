/*
 * Reads PDF files through qpdf with recovery switched on and writes selected pages into new
 * documents in memory. The free functions open a reader for one call, while PageSplitter keeps one
 * open and serves its pages under a lock. Work that can meet a qpdf failure runs inside reading(),
 * which turns it into the module's own exceptions.
 */
#include "engines/pdf_io/pdf_io.hpp"

#include <qpdf/Constants.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace rag::pdf_io {
namespace {

// qpdf's failures name the file they read; the message detail alone says what is wrong.
template <class Read>
auto reading(Read read) {
  try {
    return read();
  } catch (const QPDFExc& e) {
    // Exceptions other than QPDFExc pass through unchanged, including a ReadError thrown by the
    // wrapped code itself.
    if (e.getErrorCode() == qpdf_e_password) throw PasswordRequired(e.getMessageDetail());
    throw ReadError(e.getMessageDetail());
  }
}

// A reader that recovers damaged files quietly instead of refusing them.
void open_tolerant(QPDF& pdf, const std::string& path) {
  // Both settings must come before processFile, which already parses the file and may have to
  // repair it.
  pdf.setSuppressWarnings(true);
  pdf.setAttemptRecovery(true);
  pdf.processFile(path.c_str());
}

std::string write_to_memory(QPDF& pdf) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setDeterministicID(true);  // the same pages always give the same bytes
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

std::string document_of(const std::vector<QPDFPageObjectHelper>& pages) {
  QPDF out;
  out.emptyPDF();
  QPDFPageDocumentHelper helper(out);
  // Adding at the end keeps the page order. Stream data may still be fetched from the source
  // reader during writing, so that reader must outlive this call.
  for (const QPDFPageObjectHelper& page : pages) helper.addPage(page, false);
  return write_to_memory(out);
}

}  // namespace

long long declared_page_count(const std::string& path) {
  return reading([&path] {
    QPDF pdf;
    open_tolerant(pdf, path);
    QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
    // A negative count, as a damaged file may hold, becomes 0.
    return count.isInteger() ? std::max(count.getIntValue(), 0LL) : 0LL;
  });
}

std::vector<PageSize> page_media_boxes(const std::string& path) {
  return reading([&path] {
    QPDF pdf;
    open_tolerant(pdf, path);
    std::vector<PageSize> sizes;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      QPDFObjectHandle box = page.getMediaBox();
      // One size is stored per page already read, so after two pages the message names page 3.
      if (!box.isRectangle()) throw ReadError("page " + std::to_string(sizes.size() + 1) + " has no media box");
      QPDFObjectHandle::Rectangle rect = box.getArrayAsRectangle();
      sizes.push_back(PageSize{rect.urx - rect.llx, rect.ury - rect.lly});
    }
    return sizes;
  });
}

std::string rewrite_to_memory(const std::string& path) {
  return reading([&path] {
    QPDF pdf;
    open_tolerant(pdf, path);
    return document_of(QPDFPageDocumentHelper(pdf).getAllPages());
  });
}

struct PageSplitter::Source {
  std::mutex lock;  // a reader serves one call at a time
  // Declared before the pages, so it is destroyed after the handles that refer to it.
  QPDF pdf;
  std::vector<QPDFPageObjectHelper> pages;
};

PageSplitter::PageSplitter(const std::string& path) : source_(std::make_unique<Source>()) {
  reading([&] {
    open_tolerant(source_->pdf, path);
    source_->pages = QPDFPageDocumentHelper(source_->pdf).getAllPages();
  });
}

PageSplitter::~PageSplitter() = default;

// Needs no lock, since the list is filled in the constructor and not changed afterwards.
std::size_t PageSplitter::page_count() const { return source_->pages.size(); }

std::string PageSplitter::page_document(std::size_t index) const {
  // Held until the new document is written, because copying and writing both read from the shared
  // source. An index past the end throws std::out_of_range.
  const std::lock_guard<std::mutex> guard(source_->lock);
  return reading([&] { return document_of({source_->pages.at(index)}); });
}

}  // namespace rag::pdf_io
