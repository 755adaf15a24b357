#include "engines/pdf_inspector/blank_page.hpp"

#include "engines/pdf_inspector/mupdf_document.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace rag::pdf_inspector {
namespace {

// 36 dpi: a text line, a thin rule or a picture stays visible, while paper grain averages out
// and rendering a whole page takes a few milliseconds.
constexpr double kPixelsPerPoint = 0.5;
// Bounds the raster of an oversized page; such a page is rendered at a smaller scale.
constexpr std::size_t kMaxPixels = std::size_t{1} << 20;
// A pixel this far (of 255) from the background tone is ink; fainter ones are paper noise.
constexpr int kInkTolerance = 24;
// A patch of ink covering less than this many square points is a speck (dust, a stray dot);
// the smallest glyph of 10-point type covers several.
constexpr double kSpeckArea = 2.0;

//! The most common grey level: the paper, whatever its tone.
int background_tone(const GreyRaster& raster) {
  std::array<std::size_t, 256> counts{};
  for (unsigned char sample : raster.samples) ++counts[sample];
  return static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

//! How much of each pixel is ink, from 0 to 1: its contrast to the background, 0 when faint.
std::vector<float> ink_coverage(const GreyRaster& raster) {
  const int background = background_tone(raster);
  std::vector<float> coverage(raster.samples.size());
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    const int contrast = std::abs(static_cast<int>(raster.samples[i]) - background);
    coverage[i] = contrast > kInkTolerance ? static_cast<float>(contrast) / 255.0f : 0.0f;
  }
  return coverage;
}

//! Whether some connected patch of ink reaches `min_area` square points. A patch's area sums
//! its pixels' coverage, so anti-aliased edges add up to the area actually inked at any scale.
bool has_ink_patch(const GreyRaster& raster, double min_area) {
  std::vector<float> coverage = ink_coverage(raster);
  const double min_coverage = min_area * raster.pixels_per_point * raster.pixels_per_point;
  const int width = raster.width, height = raster.height;
  std::vector<int> pending;
  for (int start = 0; start < width * height; ++start) {
    if (coverage[start] == 0.0f) continue;
    double patch = 0;
    pending.assign(1, start);
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      if (coverage[at] == 0.0f) continue;
      patch += coverage[at];
      coverage[at] = 0.0f;  // taken: each pixel joins one patch
      const int x = at % width, y = at / width;
      for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny)
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx)
          if (coverage[ny * width + nx] != 0.0f) pending.push_back(ny * width + nx);
    }
    if (patch >= min_coverage) return true;
  }
  return false;
}

}  // namespace

bool is_blank_page(std::string_view pdf_bytes, const EngineOptions& options) {
  MupdfDocument document(pdf_bytes, options);
  if (document.page_count() == 0) throw EngineError("the document has no page");
  return !has_ink_patch(document.render_grey(0, kPixelsPerPoint, kMaxPixels), kSpeckArea);
}

}  // namespace rag::pdf_inspector
