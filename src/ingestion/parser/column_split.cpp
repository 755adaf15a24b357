#include "ingestion/parser/column_split.hpp"

#include <algorithm>

namespace rag {
namespace {

using pdf_inspector::TextItem;

constexpr std::size_t kMinItemsForColumns = 12;
constexpr int kColumnCandidates = 20;
constexpr double kMinSideShare = 0.25;
constexpr double kMaxCrossShare = 0.15;

}  // namespace

std::vector<std::vector<const TextItem*>> split_columns(const std::vector<const TextItem*>& items, double page_width) {
  const std::size_t n = items.size();
  if (n < kMinItemsForColumns) return {items};
  int best_k = 0;
  std::size_t best_cross = 0, best_side = 0;
  double best_gx = 0;
  for (int k = 1; k <= kColumnCandidates; ++k) {
    double gx = page_width * (0.3 + 0.4 * k / 21.0);
    std::size_t cross = 0, left = 0, right = 0;
    for (const TextItem* item : items) {
      if (item->x < gx && gx < item->x + item->width) ++cross;
      if (item->x + item->width <= gx) ++left;
      if (item->x >= gx) ++right;
    }
    std::size_t side = std::min(left, right);
    if (static_cast<double>(side) < kMinSideShare * static_cast<double>(n)) continue;
    if (best_k == 0 || cross < best_cross || (cross == best_cross && side > best_side)) {
      best_k = k;
      best_cross = cross;
      best_side = side;
      best_gx = gx;
    }
  }
  if (best_k == 0 || static_cast<double>(best_cross) > kMaxCrossShare * static_cast<double>(n)) return {items};
  std::vector<const TextItem*> left, right;
  for (const TextItem* item : items) (item->x + item->width / 2 < best_gx ? left : right).push_back(item);
  if (left.empty() || right.empty()) return {items};
  return {left, right};
}

}  // namespace rag
