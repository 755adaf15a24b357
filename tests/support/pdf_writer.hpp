// Writes small PDF documents for tests and benchmarks: text at given positions in Helvetica,
// Helvetica-Bold, a CJK font (STSong-Light, UCS-2 encoded) or a font whose glyphs map to no
// Unicode character, embedded images, and content-stream operators of the test's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rag::test {

enum class PdfFont { kRegular, kBold, kCjk, kUnmapped };

struct PdfText {
  double x = 0;  //!< start of the baseline, points from the media box's lower-left corner
  double y = 0;
  double size = 10;
  std::string text;  //!< UTF-8; ASCII only for the Latin fonts, BMP only for the CJK font
  PdfFont font = PdfFont::kRegular;
};

struct PdfImage {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PdfPage {
  double width = 612;
  double height = 792;
  double origin_x = 0;  //!< lower-left corner of the media box
  double origin_y = 0;
  int rotate = 0;  //!< the page's /Rotate, in degrees
  std::vector<PdfText> texts;
  std::vector<PdfImage> images;
  std::string drawing;  //!< content-stream operators painted last (paths, fills, inline images)
};

//! The bytes of a PDF with these pages. Every page's images show one shared image resource:
//! 2 x 2 colour pixels, or image_side x image_side pixels of noise when image_side is larger.
std::string write_pdf(const std::vector<PdfPage>& pages, int image_side = 2);

//! A document of the given objects (object i + 1 is objects[i], object 1 the catalog), with its
//! cross-reference table and trailer.
std::string assemble_pdf(const std::vector<std::string>& objects);

//! A document whose page tree holds itself: a readable first page, then a /Pages node whose
//! only kid is the root.
std::string page_tree_cycle_pdf();

//! A document of `pages` pages under one page-tree node, all showing one line through one shared
//! content stream: many pages for few bytes.
std::string many_pages_pdf(std::size_t pages);

//! A one-page document whose content shows one glyph with each of `operators` text-show operators;
//! deflated, the content stream is a small file that inflates to all of them.
std::string text_operators_pdf(std::size_t operators, bool deflated = false);

//! A one-page document without text whose page paints one image that declares width x height
//! RGB samples but holds only a few bytes of them.
std::string declared_image_pdf(int width, int height);

//! The document with its startxref pointing nowhere: readers must rebuild the cross-references.
std::string with_broken_xref(const std::string& pdf);

//! The document followed by bytes of junk after its end-of-file marker.
std::string with_trailing_garbage(std::string pdf);

}  // namespace rag::test
