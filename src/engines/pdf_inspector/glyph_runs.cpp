/*
 * Walks a line glyph by glyph, measuring from the end of the ink so far to the next non-blank
 * glyph, and cuts where that gap is wide or a vertical rule crosses it. Each stretch is trimmed of
 * blanks and then summed up in a run: its text, extent, counts per style and prevailing size.
 * Blanks stay in the text but do not count as ink.
 */
#include "engines/pdf_inspector/glyph_runs.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace rag::pdf_inspector {
namespace {

// Gaps narrower than this share of the font size hold no ruling line worth looking for.
constexpr double kMinSeparatorGap = 0.1;

// Expects a range that starts with a non-blank glyph, as the trimming in split_runs ensures: the
// extent starts from that glyph.
GlyphRun make_run(const std::vector<Glyph>& glyphs, std::size_t first, std::size_t last,
                  const std::vector<FontFace>& fonts) {
  GlyphRun run;
  run.x0 = glyphs[first].x0;
  run.x1 = glyphs[first].x1;
  std::map<long, std::size_t> votes;  // size in tenths of a point -> glyphs
  const Glyph* previous = nullptr;    // the last non-blank glyph
  for (std::size_t i = first; i < last; ++i) {
    const Glyph& g = glyphs[i];
    const FontFace& face = fonts[static_cast<std::size_t>(g.font)];
    if (!is_blank(g.c) && previous && g.x0 - previous->x1 >= kNarrowGap * std::max(g.size, previous->size) &&
        !(face.monospaced && fonts[static_cast<std::size_t>(previous->font)].monospaced))
      run.gaps.push_back({previous->x1, g.x0, run.text.size()});
    utf8::append(run.text, g.c);
    if (is_blank(g.c)) continue;
    previous = &g;
    run.x0 = std::min(run.x0, g.x0);
    run.x1 = std::max(run.x1, g.x1);
    ++run.glyphs;
    if (face.bold) ++run.bold_glyphs;
    if (face.monospaced) ++run.mono_glyphs;
    if (face.math) ++run.math_glyphs;
    ++votes[std::lround(g.size * 10)];
  }
  long size = 0;
  std::size_t best = 0;
  // The map goes from small to large sizes and a later one must have strictly more votes, so a tie
  // goes to the smaller size.
  for (auto [tenths, count] : votes)
    if (count > best) size = tenths, best = count;
  for (std::size_t i = first; i < last; ++i)
    if (!is_blank(glyphs[i].c) && std::lround(glyphs[i].size * 10) == size) {
      run.size = glyphs[i].size;
      run.baseline = glyphs[i].baseline;
      break;
    }
  return run;
}

}  // namespace

bool is_blank(char32_t c) { return utf8::is_space(c); }

bool is_unreadable(char32_t c) {
  if (c == 0xFFFD) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000) return true;
  return c < 0x20 && !is_blank(c);
}

// The floor of 1 point keeps glyphs of size 0 from being cut apart at the slightest gap.
bool is_wide_gap(double gap, double size) { return gap > kRunGap * std::max(size, 1.0); }

// With y pointing down, the rule must meet the band from half the size above the baseline down to
// it: for size 10 and baseline 200, some part of it lies between 195 and 200.
bool separates(const std::vector<Rule>& rules, double x0, double x1, double baseline, double size) {
  if (x1 - x0 < kMinSeparatorGap * size) return false;
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    const double x = (r.x0 + r.x1) / 2;
    return x > x0 && x < x1 && r.y0 <= baseline && r.y1 >= baseline - size / 2;
  });
}

std::vector<GlyphRun> split_runs(const TextLine& line, const std::vector<FontFace>& fonts,
                                 const std::vector<Rule>& verticals) {
  std::vector<GlyphRun> runs;
  const std::vector<Glyph>& glyphs = line.glyphs;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    std::size_t first = start, last = end;
    while (first < last && is_blank(glyphs[first].c)) ++first;
    while (last > first && is_blank(glyphs[last - 1].c)) --last;
    if (first < last) runs.push_back(make_run(glyphs, first, last, fonts));
  };
  // The right end of the last non-blank glyph: gaps are measured from ink to ink.
  double ink_end = 0;
  double ink_size = 0;
  bool has_ink = false;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Glyph& g = glyphs[i];
    if (is_blank(g.c)) continue;
    if (has_ink) {
      const double size = std::max(g.size, ink_size);
      if (is_wide_gap(g.x0 - ink_end, size) || separates(verticals, ink_end, g.x0, g.baseline, size)) {
        close(i);
        start = i;
      }
    } else {
      start = i;
    }
    // A new run starts afresh at its first glyph. Within a run the maximum holds, so a glyph set
    // back over earlier ones does not move the end of the ink left and fake a gap.
    ink_end = i == start ? g.x1 : std::max(ink_end, g.x1);
    ink_size = g.size;
    has_ink = true;
  }
  if (has_ink) close(glyphs.size());
  return runs;
}

}  // namespace rag::pdf_inspector
