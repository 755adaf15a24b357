// Cuts a line of glyphs into runs: at wide gaps (table cells, separate phrases) and, when asked,
// wherever the font or the size changes. Runs carry their trimmed text and extent.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct GlyphRun {
  std::string text;  //!< UTF-8, leading and trailing white space removed
  double x0 = 0, x1 = 0;
  double baseline = 0;
  double size = 0;
  int font = 0;
};

//! A horizontal gap wider than this many times the font size separates two runs.
inline constexpr double kRunGap = 1.0;

//! The non-blank runs of a line, left to right as MuPDF ordered the glyphs.
std::vector<GlyphRun> split_runs(const TextLine& line, bool split_on_style);

//! True for glyphs that carry no readable text: U+FFFD, private use, control characters.
bool is_unreadable(char32_t c);

//! True for white space glyphs.
bool is_blank(char32_t c);

}  // namespace rag::pdf_inspector
