#include "engines/pdf_inspector/glyph_runs.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace rag::pdf_inspector {

bool is_blank(char32_t c) { return utf8::is_space(c); }

bool is_unreadable(char32_t c) {
  if (c == 0xFFFD) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000) return true;
  return c < 0x20 && !is_blank(c);
}

std::vector<GlyphRun> split_runs(const TextLine& line, bool split_on_style) {
  std::vector<GlyphRun> runs;
  const std::vector<Glyph>& glyphs = line.glyphs;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    std::size_t first = start, last = end;
    while (first < last && is_blank(glyphs[first].c)) ++first;
    while (last > first && is_blank(glyphs[last - 1].c)) --last;
    if (first == last) return;
    GlyphRun run;
    run.x0 = glyphs[first].x0;
    run.x1 = glyphs[first].x1;
    run.baseline = glyphs[first].baseline;
    run.size = glyphs[first].size;
    run.font = glyphs[first].font;
    for (std::size_t i = first; i < last; ++i) {
      utf8::append(run.text, glyphs[i].c);
      run.x0 = std::min(run.x0, glyphs[i].x0);
      run.x1 = std::max(run.x1, glyphs[i].x1);
    }
    runs.push_back(std::move(run));
  };
  // The right end of the last non-blank glyph: gaps are measured from ink to ink.
  double ink_end = 0;
  bool has_ink = false;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Glyph& g = glyphs[i];
    if (is_blank(g.c)) continue;
    if (has_ink) {
      const Glyph& anchor = glyphs[start];
      bool wide_gap = g.x0 - ink_end > kRunGap * std::max(g.size, 1.0);
      bool style_change = split_on_style && (g.font != anchor.font || g.size != anchor.size);
      if (wide_gap || style_change) {
        close(i);
        start = i;
      }
    } else {
      start = i;
    }
    ink_end = i == start ? g.x1 : std::max(ink_end, g.x1);
    has_ink = true;
  }
  if (has_ink) close(glyphs.size());
  return runs;
}

}  // namespace rag::pdf_inspector
