#include "engines/pdf_inspector/fixed_pitch.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace rag::pdf_inspector {
namespace {

constexpr double kPitchTolerance = 0.03;  // share of the face's advance that widths may differ by

// Characters whose widths set a proportional face apart: a face that has shown one of each and
// given them one width is a typewriter face.
constexpr std::u32string_view kNarrow = U"iljtfr.,:;'()[]|!";
constexpr std::u32string_view kWide = U"mwMW@%&";

struct Advances {
  double least = INFINITY, most = 0;  // widths per point of size
  bool narrow = false, wide = false;
};

// A horizontal line of two glyphs or more: the widths of rotated glyphs are their heights.
bool runs_left_to_right(const TextLine& line) {
  if (line.glyphs.size() < 2) return false;
  const Glyph& first = line.glyphs.front();
  const Glyph& last = line.glyphs.back();
  return last.x0 > first.x0 && std::abs(last.baseline - first.baseline) < 0.1 * std::max(first.size, 1.0);
}

}  // namespace

void mark_fixed_pitch_faces(PageContent& page) {
  std::vector<Advances> faces(page.fonts.size());
  for (const TextBlock& block : page.blocks)
    for (const TextLine& line : block.lines) {
      if (!runs_left_to_right(line)) continue;
      for (const Glyph& g : line.glyphs) {
        if (g.c == U' ' || g.size <= 0) continue;
        Advances& a = faces[static_cast<std::size_t>(g.font)];
        const double width = (g.x1 - g.x0) / g.size;
        a.least = std::min(a.least, width);
        a.most = std::max(a.most, width);
        a.narrow = a.narrow || kNarrow.find(g.c) != std::u32string_view::npos;
        a.wide = a.wide || kWide.find(g.c) != std::u32string_view::npos;
      }
    }
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Advances& a = faces[i];
    if (a.narrow && a.wide && a.least > 0 && a.most - a.least <= kPitchTolerance * a.most)
      page.fonts[i].monospaced = true;
  }
}

}  // namespace rag::pdf_inspector
