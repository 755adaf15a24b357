// The tolerant PDF reader and writer (qpdf): page media boxes, a clean rewrite of a whole
// document, and one-page documents. Damaged cross-reference data is recovered, not refused.
// Every call and every PageSplitter uses its own reader, so work on different files may run
// concurrently.
// A document qpdf cannot read throws ReadError, whose message names no file (it may reach a
// client); one that needs a user password throws PasswordRequired.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag::pdf_io {

//! The document is encrypted and opens only with its user password, which is not known here.
class PasswordRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The document cannot be read; the message says why without naming the file.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PageSize {
  double width = 0;
  double height = 0;
};

//! The page count the document's root page tree declares (its /Count), read without walking
//! the tree; 0 when it declares none.
long long declared_page_count(const std::string& path);

//! Width and height of each page's media box, in page order; origin offset and rotation ignored.
std::vector<PageSize> page_media_boxes(const std::string& path);

//! Every page of the document copied in order into a new document, written to memory: a clean
//! copy with a rebuilt cross-reference table.
std::string rewrite_to_memory(const std::string& path);

//! A document read once whose pages are copied out one at a time, each into a document of its
//! own holding that page with the resources it uses, so that only the pages asked for at a
//! moment are in memory. Its calls may come from several threads; they take turns.
class PageSplitter {
 public:
  explicit PageSplitter(const std::string& path);
  ~PageSplitter();

  std::size_t page_count() const;

  //! The one-page document of the page at `index` (from 0).
  std::string page_document(std::size_t index) const;

 private:
  struct Source;
  std::unique_ptr<Source> source_;  // the reader and its pages, behind the source's own lock
};

}  // namespace rag::pdf_io
