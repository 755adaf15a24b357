#include "engines/pdf_inspector/fixed_pitch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag::pdf_inspector {
namespace {

// One line of a face named "Face": each glyph `width` points wide at 10 pt, left to right, or
// running upwards when `rotated` (each glyph on a baseline of its own).
PageContent page_of(const std::u32string& text, const std::vector<double>& widths, bool rotated = false) {
  PageContent page;
  page.fonts.push_back(FontFace{"Face", false, false, false});
  TextLine line;
  double x = 100, baseline = 700;
  for (std::size_t i = 0; i < text.size(); ++i) {
    line.glyphs.push_back(Glyph{text[i], x, x + widths[i], baseline, 10, 0});
    if (rotated)
      baseline -= widths[i];
    else
      x += widths[i];
  }
  page.blocks.push_back(TextBlock{{line}});
  return page;
}

TEST(FixedPitch, FacesWhoseNarrowAndWideGlyphsAdvanceAlikeAreTypewriterFaces) {
  struct Case {
    const char* what;
    std::u32string text;
    std::vector<double> widths;
    bool rotated;
    bool monospaced;
  } cases[] = {
      {"code in an unnamed face", U"m <- lm(y)", std::vector<double>(10, 5.25), false, true},
      {"proportional text", U"mill", {8.3, 2.8, 2.8, 2.8}, false, false},
      {"widths within a rounding", U"im", {5.25, 5.3}, false, true},
      {"only digits, as tabular figures are", U"2024", std::vector<double>(4, 5.0), false, false},
      {"no wide glyph seen", U"lilt", std::vector<double>(4, 5.25), false, false},
      {"rotated glyphs, whose widths are their heights", U"mill", std::vector<double>(4, 10.0), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageContent page = page_of(c.text, c.widths, c.rotated);
    mark_fixed_pitch_faces(page);
    EXPECT_EQ(page.fonts[0].monospaced, c.monospaced);
  }
}

}  // namespace
}  // namespace rag::pdf_inspector
