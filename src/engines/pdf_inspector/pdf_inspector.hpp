// The local PDF engine: whole-document Markdown and classification, and positioned text items,
// read with MuPDF. Every call opens its own MuPDF context, so calls on different files may run
// concurrently on different threads; memory per call is bounded and damaged input yields an
// error, never a crash.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag::pdf_inspector {

//! Any failure of the engine: unreadable, damaged (in strict mode) or oversized documents.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A document crossed one of the limits of EngineOptions that bound memory per page.
class LimitExceeded : public EngineError {
 public:
  using EngineError::EngineError;
};

//! One positioned run of text (one font and size on one line), or one embedded image.
struct TextItem {
  std::optional<std::string> text;  //!< absent for images
  double x = 0;                     //!< lower-left corner, PDF points, origin bottom-left
  double y = 0;
  double width = 0;
  double height = 0;
  double font_size = 0;  //!< 0 = unknown
  bool is_bold = false;
  int page = 1;                          //!< 1-based
  std::optional<std::string> item_type;  //!< "image" for embedded images, else absent
};

//! Whole-document extraction and classification.
struct PdfResult {
  std::optional<std::string> markdown;
  int page_count = 0;
  std::string pdf_type = "text_based";  //!< "text_based", "scanned", "image_based" or "mixed"
  bool has_encoding_issues = false;
  std::optional<std::vector<int>> pages_needing_ocr;  //!< 1-based
  std::optional<std::vector<int>> pages_with_tables;  //!< 1-based
};

//! Both products of one pass over a document.
struct PdfAnalysis {
  PdfResult result;
  std::vector<TextItem> items;
};

struct EngineOptions {
  //! Refuse files whose structure MuPDF had to repair (damaged cross-reference data).
  bool strict = true;
  //! Upper bound on the memory one call may allocate inside MuPDF.
  std::size_t memory_limit = std::size_t{512} << 20;
  //! Refuse documents with more pages than this.
  int max_pages = 5000;
  //! Refuse a page that shows more glyphs than this (LimitExceeded): what a page keeps in
  //! memory grows with its glyphs.
  std::size_t max_page_glyphs = 100000;
};

//! One pass: Markdown, classification and positioned items. Throws EngineError.
PdfAnalysis analyze(const std::string& path, const EngineOptions& options = {});

//! The whole document as Markdown plus its classification. Throws EngineError.
PdfResult process_pdf(const std::string& path, const EngineOptions& options = {});

//! Positioned items of every page, in page order. Throws EngineError.
std::vector<TextItem> extract_text_with_positions(const std::string& path, const EngineOptions& options = {});

}  // namespace rag::pdf_inspector
