#include "engines/pdf_inspector/column_gutter.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace rag::pdf_inspector {
namespace {

constexpr double kProseShare = 0.2;  // a line this share of the page wide is prose
constexpr double kBandStart = 0.3;   // the gutter lies in this band of the page width
constexpr double kBandEnd = 0.7;
constexpr std::size_t kMinProseLines = 6;
constexpr std::size_t kMinSideLines = 3;  // of prose, on each side
constexpr double kMinSideShare = 0.25;    // of the prose lines over the height both sides share
constexpr double kMaxCrossShare = 0.15;   // of the prose lines, across the gutter (titles, abstracts)

// True when both sides of x hold prose, each at least a quarter of the lines over the height
// that the two sides share. A short last column (the end of a paper, a page cut by \clearpage)
// is a column all the same; measured over the whole page it would be too small a share.
bool prose_on_both_sides(const std::vector<Span>& prose, double x) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double left_top = kNone, left_bottom = -kNone, right_top = kNone, right_bottom = -kNone;
  for (const Span& s : prose) {
    if (s.x1 <= x) left_top = std::min(left_top, s.y0), left_bottom = std::max(left_bottom, s.y1);
    if (s.x0 >= x) right_top = std::min(right_top, s.y0), right_bottom = std::max(right_bottom, s.y1);
  }
  const double top = std::max(left_top, right_top), bottom = std::min(left_bottom, right_bottom);
  std::size_t left = 0, right = 0;
  for (const Span& s : prose) {
    const double middle = (s.y0 + s.y1) / 2;
    if (middle < top || middle > bottom) continue;
    if (s.x1 <= x) ++left;
    if (s.x0 >= x) ++right;
  }
  const std::size_t side = std::min(left, right);
  return side >= kMinSideLines && static_cast<double>(side) >= kMinSideShare * static_cast<double>(left + right);
}

}  // namespace

std::optional<double> find_gutter(const std::vector<Span>& spans, double page_width) {
  std::vector<Span> prose;
  for (const Span& s : spans)
    if (s.x1 - s.x0 >= kProseShare * page_width) prose.push_back(s);
  if (prose.size() < kMinProseLines) return std::nullopt;
  const double band_start = kBandStart * page_width, band_end = kBandEnd * page_width;
  // Lines wholly left of x are those ending at or before it, wholly right those starting at or after it.
  std::vector<double> ends, starts;
  for (const Span& s : prose) ends.push_back(s.x1), starts.push_back(s.x0);
  std::sort(ends.begin(), ends.end());
  std::sort(starts.begin(), starts.end());
  std::optional<double> best;
  std::size_t best_cross = 0, best_side = 0;
  // The gutter, if any, starts where some left line ends.
  for (double end : ends) {
    const double x = end + 0.5;
    if (x < band_start || x > band_end) continue;
    const auto left = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), x) - ends.begin());
    const auto right = static_cast<std::size_t>(starts.end() - std::lower_bound(starts.begin(), starts.end(), x));
    const std::size_t cross = prose.size() - left - right;
    const std::size_t side = std::min(left, right);
    if (best && (cross > best_cross || (cross == best_cross && side <= best_side))) continue;
    if (!prose_on_both_sides(prose, x)) continue;
    best = x;
    best_cross = cross;
    best_side = side;
  }
  if (!best || static_cast<double>(best_cross) > kMaxCrossShare * static_cast<double>(prose.size()))
    return std::nullopt;
  return best;
}

}  // namespace rag::pdf_inspector
