/*
 * Walks the pages once, adding up character counts and listing pages by 1-based number, then
 * derives the verdict on encoding and the document type from those sums and lists. An empty
 * document comes out as "text_based", since no page asks for OCR.
 */
#include "engines/pdf_inspector/document_classifier.hpp"

namespace rag::pdf_inspector {
namespace {

constexpr double kImagePageCoverage = 0.05;
constexpr std::size_t kMinReadableChars = 20;
constexpr double kScanImageShare = 0.7;
constexpr std::size_t kMinBrokenGlyphs = 5;
constexpr double kBrokenGlyphShare = 0.02;

// Both tests fail on a blank page without images, as 0 > 0 is false, so it is not listed.
bool needs_ocr(const PageStats& page) {
  if (page.image_coverage >= kImagePageCoverage && page.readable_chars < kMinReadableChars) return true;
  return page.unreadable_chars > page.readable_chars;
}

}  // namespace

Classification classify(const std::vector<PageStats>& pages) {
  Classification out;
  std::size_t readable = 0, unreadable = 0;
  bool all_scans = true;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageStats& page = pages[i];
    readable += page.readable_chars;
    unreadable += page.unreadable_chars;
    int number = static_cast<int>(i) + 1;
    if (page.has_tables) out.pages_with_tables.push_back(number);
    if (needs_ocr(page)) {
      out.pages_needing_ocr.push_back(number);
      all_scans = all_scans && page.largest_image_share >= kScanImageShare;
    }
  }
  std::size_t glyphs = readable + unreadable;
  // The minimum count also keeps a document without glyphs from passing as 0 >= 0. With 10
  // unreadable glyphs, 400 in total pass (10 >= 8) and 600 do not (10 < 12).
  out.has_encoding_issues = unreadable >= kMinBrokenGlyphs &&
                            static_cast<double>(unreadable) >= kBrokenGlyphShare * static_cast<double>(glyphs);
  if (out.pages_needing_ocr.empty())
    out.pdf_type = "text_based";
  else if (out.pages_needing_ocr.size() < pages.size())
    out.pdf_type = "mixed";
  else
    out.pdf_type = all_scans ? "scanned" : "image_based";
  return out;
}

}  // namespace rag::pdf_inspector
