// The text, images and ruling lines of one page as plain values, copied out of MuPDF's structured text.
// Coordinates are points on the unrotated media box, origin at its top-left corner, y downwards.
#pragma once

#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  double area() const { return width() > 0 && height() > 0 ? width() * height() : 0.0; }
};

//! A ruling line drawn on the page: a thin box, much longer in one direction than the other.
struct Rule : Box {
  bool horizontal() const { return width() >= height(); }
};

struct Glyph {
  char32_t c = 0;
  double x0 = 0, x1 = 0;  //!< horizontal extent
  double baseline = 0;
  double size = 0;  //!< font size in points after the text transform
  int font = 0;     //!< index into PageContent::fonts
};

struct FontFace {
  std::string name;
  bool bold = false;
  bool monospaced = false;  //!< a typewriter face: code
  bool math = false;        //!< a face of mathematical symbols and italics: formulas
};

//! One line of text as MuPDF saw it: glyphs sharing a baseline, left to right.
struct TextLine {
  std::vector<Glyph> glyphs;
};

//! A group of lines MuPDF kept together (usually a paragraph).
struct TextBlock {
  std::vector<TextLine> lines;
};

struct PageContent {
  double width = 0;
  double height = 0;
  std::vector<TextBlock> blocks;  //!< in MuPDF's reading order
  std::vector<Box> images;
  std::vector<Rule> rules;
  std::vector<Box> marks;  //!< vector graphics that are no rules: curves, slanted lines, ticks
  std::vector<FontFace> fonts;
};

}  // namespace rag::pdf_inspector
