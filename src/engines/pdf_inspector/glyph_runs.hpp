// Cuts a line of glyphs into runs: stretches of text that no gap clearly wider than a word space
// interrupts, nor a vertical ruling line. Font, size, script and style may change inside a run
// (inline code, a logo, a formula, a superscript citation); a run's size, baseline and bold flag
// are those of most of its glyphs.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace rag::pdf_inspector {

//! A gap inside a run, narrower than a run's end but wider than most word spaces: the boundary
//! of two table columns set close together may pass through it.
struct InnerGap {
  double x0 = 0, x1 = 0;
  std::size_t offset = 0;  //!< where the text after the gap starts in the run's text, in bytes
};

struct GlyphRun {
  std::string text;  //!< UTF-8, leading and trailing white space removed
  double x0 = 0, x1 = 0;
  double baseline = 0;          //!< of the glyphs in the run's size
  double size = 0;              //!< the size most of its glyphs are set in
  std::size_t glyphs = 0;       //!< non-blank glyphs
  std::size_t bold_glyphs = 0;  //!< of which in a bold face
  std::size_t mono_glyphs = 0;  //!< of which in a monospaced face
  std::size_t math_glyphs = 0;  //!< of which in a math face
  std::vector<InnerGap> gaps;   //!< left to right
  bool bold() const { return 2 * bold_glyphs > glyphs; }
};

//! A horizontal gap wider than this many times the font size separates two runs: a word space
//! is a third of it, and stretched in justified text seldom more than two thirds.
inline constexpr double kRunGap = 1.0;

//! A gap at least this many times the font size wide is an inner gap (except between two glyphs
//! of a monospaced face, whose word spaces are that wide: code has no table columns inside).
inline constexpr double kNarrowGap = 0.45;

//! True when ink `gap` points wide between glyphs of `size` points ends a run.
bool is_wide_gap(double gap, double size);

//! True when one of the vertical `rules` stands between x0 and x1 across a baseline of text
//! of `size` points: a column separator.
bool separates(const std::vector<Rule>& rules, double x0, double x1, double baseline, double size);

//! The non-blank runs of a line, left to right as MuPDF ordered the glyphs, cut at wide gaps
//! and at the vertical rules among `verticals`.
std::vector<GlyphRun> split_runs(const TextLine& line, const std::vector<FontFace>& fonts,
                                 const std::vector<Rule>& verticals);

//! True for glyphs that carry no readable text: U+FFFD, private use, control characters.
bool is_unreadable(char32_t c);

//! True for white space glyphs.
bool is_blank(char32_t c);

}  // namespace rag::pdf_inspector
