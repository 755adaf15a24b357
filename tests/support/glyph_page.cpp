/*
 * Lays out glyphs by plain arithmetic and wraps the lines into page content, with one fixed font
 * table that pieces refer to by index.
 */
#include "support/glyph_page.hpp"

#include "base/utf8.hpp"

namespace rag::test {

using pdf_inspector::FontFace;
using pdf_inspector::PageContent;
using pdf_inspector::Rule;
using pdf_inspector::TextLine;

const std::vector<FontFace>& glyph_page_fonts() {
  static const std::vector<FontFace> fonts = {{"Roman", false, false, false},
                                              {"Mono", false, true, false},
                                              {"Math", false, false, true},
                                              {"Roman-Bold", true, false, false}};
  return fonts;
}

TextLine glyph_line(double x, double baseline, const std::vector<GlyphPiece>& pieces) {
  TextLine line;
  for (const GlyphPiece& p : pieces) {
    // x carries on from the previous piece; a gap on the first piece shifts the start of the line.
    x += p.gap_before;
    for (char32_t c : utf8::decode(p.text)) {
      // At size 10 from x = 72, "ab" gives boxes 72 to 77 and 77 to 82; a space would take 2.5.
      const double width = p.size * (c == U' ' ? 0.25 : 0.5);
      // y grows downwards, so a positive rise is subtracted.
      line.glyphs.push_back({c, x, x + width, baseline - p.rise, p.size, p.font});
      x += width;
    }
  }
  return line;
}

PageContent glyph_page(std::vector<TextLine> lines, std::vector<Rule> rules) {
  PageContent page;
  page.width = 595;
  page.height = 842;
  page.fonts = glyph_page_fonts();
  for (TextLine& line : lines) page.blocks.push_back({{std::move(line)}});
  page.rules = std::move(rules);
  return page;
}

}  // namespace rag::test
