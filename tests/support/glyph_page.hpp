// Synthetic page content for tests of the PDF engine's layout steps: lines of glyphs placed
// exactly, without a PDF in between.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

#include <string>
#include <vector>

namespace rag::test {

//! Fonts of glyph pages, by index: 0 regular, 1 monospaced, 2 math, 3 bold.
const std::vector<pdf_inspector::FontFace>& glyph_page_fonts();

//! A stretch of a line: every glyph half its size wide, a space a quarter.
struct GlyphPiece {
  std::string text;
  double gap_before = 0;  //!< extra white space before it, in points
  double size = 10;
  int font = 0;
  double rise = 0;  //!< baseline shift, points upwards
};

//! A line starting at x on a baseline (points, y downwards).
pdf_inspector::TextLine glyph_line(double x, double baseline, const std::vector<GlyphPiece>& pieces);

//! An A4 page holding each line as a block of its own, and the given ruling lines.
pdf_inspector::PageContent glyph_page(std::vector<pdf_inspector::TextLine> lines,
                                      std::vector<pdf_inspector::Rule> rules = {});

}  // namespace rag::test
