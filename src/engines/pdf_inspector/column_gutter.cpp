#include "engines/pdf_inspector/column_gutter.hpp"

#include <algorithm>
#include <cstddef>

namespace rag::pdf_inspector {
namespace {

constexpr double kProseShare = 0.2;    // a line this share of the page wide is prose
constexpr double kBandStart = 0.3;     // the gutter lies in this band of the page width
constexpr double kBandEnd = 0.7;
constexpr std::size_t kMinProseLines = 6;
constexpr double kMinSideShare = 0.25;  // of the prose lines, on each side
constexpr double kMaxCrossShare = 0.15; // of the prose lines, across the gutter (titles, abstracts)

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
    if (static_cast<double>(side) < kMinSideShare * static_cast<double>(prose.size())) continue;
    if (!best || cross < best_cross || (cross == best_cross && side > best_side)) {
      best = x;
      best_cross = cross;
      best_side = side;
    }
  }
  if (!best || static_cast<double>(best_cross) > kMaxCrossShare * static_cast<double>(prose.size()))
    return std::nullopt;
  return best;
}

}  // namespace rag::pdf_inspector
