#include "ingestion/parser/column_split.hpp"

#include "ingestion/parser/content_list_builder.hpp"
#include "ingestion/parser/gline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace rag {
namespace {

using pdf_inspector::TextItem;

constexpr std::size_t kMinItemsForColumns = 12;
constexpr int kColumnCandidates = 20;
constexpr double kMinSideShare = 0.25;
constexpr double kMaxCrossShare = 0.15;
// A column holds at least this many items: fewer are stray marks such as a page number.
constexpr std::size_t kMinShortColumnItems = 3;
// A row of a table set across both columns has at least this many cells on each side.
constexpr std::size_t kMinCellsASide = 2;
// The tops of two columns lie on one line when they differ by at most this share of the height
// of the smaller side's topmost item.
constexpr double kSameLineShare = 0.5;

double left_edge(const TextItem* item) { return item->x; }
double right_edge(const TextItem* item) { return item->x + item->width; }

double fixed_position(double page_width, int k) { return page_width * (0.3 + 0.4 * k / (kColumnCandidates + 1)); }

// The items on either side of a vertical cut at gx, and those it runs through.
struct Cut {
  double gx = 0;
  std::size_t cross = 0, left = 0, right = 0;
  std::size_t side() const { return std::min(left, right); }
};

Cut cut_at(const std::vector<const TextItem*>& items, double gx) {
  Cut cut{gx, 0, 0, 0};
  for (const TextItem* item : items) {
    if (left_edge(item) < gx && gx < right_edge(item)) ++cut.cross;
    if (right_edge(item) <= gx) ++cut.left;
    if (left_edge(item) >= gx) ++cut.right;
  }
  return cut;
}

// The middle of the white channel between the columns: within the band of the fixed positions,
// the widest stretch of x run through by the fewest items, with a few items on each side. The
// fixed positions may all fall into the text of a column when the gutter is narrow (LaTeX's
// default 10 pt at the page centre lies between two of them).
std::optional<double> gutter_middle(const std::vector<const TextItem*>& items, double page_width) {
  const double lo = fixed_position(page_width, 1), hi = fixed_position(page_width, kColumnCandidates);
  std::vector<double> lefts, rights, edges{lo, hi};
  for (const TextItem* item : items) {
    lefts.push_back(left_edge(item));
    rights.push_back(right_edge(item));
    for (double edge : {left_edge(item), right_edge(item)})
      if (lo < edge && edge < hi) edges.push_back(edge);
  }
  std::sort(lefts.begin(), lefts.end());
  std::sort(rights.begin(), rights.end());
  std::sort(edges.begin(), edges.end());
  std::optional<double> best;
  std::size_t best_cross = 0;
  double best_width = 0;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const double width = edges[i] - edges[i - 1];
    if (width <= 0) continue;
    // No edge lies inside the stretch, so its middle is run through by every item that is on
    // neither side of it.
    const double middle = (edges[i - 1] + edges[i]) / 2;
    const auto left = static_cast<std::size_t>(std::upper_bound(rights.begin(), rights.end(), middle) - rights.begin());
    const auto right = static_cast<std::size_t>(lefts.end() - std::lower_bound(lefts.begin(), lefts.end(), middle));
    if (std::min(left, right) < kMinShortColumnItems) continue;
    const std::size_t cross = items.size() - left - right;
    if (!best || cross < best_cross || (cross == best_cross && width > best_width)) {
      best = middle;
      best_cross = cross;
      best_width = width;
    }
  }
  return best;
}

// The height that the items of one side cover, and the height of its topmost item.
struct Span {
  double bottom = 0, top = 0;
  double top_height = 0;

  void cover(const TextItem* item) {
    if (item->y + item->height > top) top_height = item->height;
    bottom = std::min(bottom, item->y);
    top = std::max(top, item->y + item->height);
  }
  bool holds_centre_of(const TextItem* item) const {
    const double centre = item->y + item->height / 2;
    return bottom <= centre && centre <= top;
  }
};

// A cut whose smaller side holds under a quarter of the items still divides two columns when it
// is a clear gutter beside a short column, as on the last page of a paper:
// - no item runs through the cut over the height of the two sides;
// - both sides begin on the same line at the top (columns start together; the last column of a
//   table below some prose does not);
// - the smaller side holds a few items, and at least a quarter of the items over the height that
//   both sides share.
// Stray marks on one side of a page (page numbers, equation numbers) and a narrow table column
// beside prose fail one of these.
bool clear_gutter(const std::vector<const TextItem*>& items, const Cut& cut) {
  if (cut.side() < kMinShortColumnItems) return false;
  const double no_height = std::numeric_limits<double>::infinity();
  Span left{no_height, -no_height}, right{no_height, -no_height};
  for (const TextItem* item : items) {
    if (right_edge(item) <= cut.gx)
      left.cover(item);
    else if (left_edge(item) >= cut.gx)
      right.cover(item);
  }
  const Span& smaller = cut.left < cut.right ? left : right;
  if (std::abs(left.top - right.top) > kSameLineShare * smaller.top_height) return false;
  const Span both{std::min(left.bottom, right.bottom), std::max(left.top, right.top)};
  const Span shared{std::max(left.bottom, right.bottom), std::min(left.top, right.top)};
  std::size_t left_shared = 0, right_shared = 0;
  for (const TextItem* item : items) {
    const bool crosses = left_edge(item) < cut.gx && cut.gx < right_edge(item);
    if (crosses && item->y < both.top && item->y + item->height > both.bottom) return false;
    if (!crosses && shared.holds_centre_of(item)) ++(right_edge(item) <= cut.gx ? left_shared : right_shared);
  }
  return static_cast<double>(std::min(left_shared, right_shared)) >=
         kMinSideShare * static_cast<double>(left_shared + right_shared);
}

// The side (true: left) that the items of each table set across both columns go to. Such a table
// (a full-width float, a table in the top matter) stays whole: a run of two or more page-wide
// lines, each with a few cells on either side of the cut and columns aligned with the next, goes
// to one column in one piece, where it is read in its place: the left one, at its top, when most
// of the page's text lies below the table, else the right one, at its end. A line of prose is one
// item a column, so two columns of prose side by side never qualify.
std::unordered_map<const TextItem*, bool> tables_across(const std::vector<const TextItem*>& items, double gx,
                                                        double page_width) {
  const std::vector<GLine> lines = group_lines(items);
  auto across = [&](const GLine& line) {
    std::size_t left = 0, right = 0;
    for (const TextItem* item : line.items) {
      if (right_edge(item) <= gx) ++left;
      if (left_edge(item) >= gx) ++right;
    }
    return std::min(left, right) >= kMinCellsASide;
  };
  const double tolerance = TABLE_X_TOL * page_width;
  std::unordered_map<const TextItem*, bool> side_of;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = i + 1;
    if (across(lines[i]))
      while (end < lines.size() && across(lines[end]) &&
             aligned_columns(lines[end - 1], lines[end], tolerance) >= TABLE_MIN_ALIGNED)
        ++end;
    if (end - i >= 2) {
      // Lines run top to bottom: the text above the table is read before it, the text below after.
      const double top = lines[i].y1, bottom = lines[end - 1].y0;
      std::size_t above = 0, below = 0;
      for (const TextItem* item : items) {
        if (item->y >= top) ++above;
        if (item->y + item->height <= bottom) ++below;
      }
      for (std::size_t k = i; k < end; ++k)
        for (const TextItem* item : lines[k].items) side_of[item] = above <= below;
    }
    i = end;
  }
  return side_of;
}

}  // namespace

std::vector<std::vector<const TextItem*>> split_columns(const std::vector<const TextItem*>& items, double page_width) {
  const std::size_t n = items.size();
  if (n < kMinItemsForColumns) return {items};
  std::vector<double> positions;
  for (int k = 1; k <= kColumnCandidates; ++k) positions.push_back(fixed_position(page_width, k));
  // After the fixed positions, so that they keep winning the ties they won before.
  if (std::optional<double> gutter = gutter_middle(items, page_width)) positions.push_back(*gutter);
  std::optional<Cut> best;
  for (double gx : positions) {
    Cut cut = cut_at(items, gx);
    if (static_cast<double>(cut.side()) < kMinSideShare * static_cast<double>(n) && !clear_gutter(items, cut)) continue;
    if (!best || cut.cross < best->cross || (cut.cross == best->cross && cut.side() > best->side())) best = cut;
  }
  if (!best || static_cast<double>(best->cross) > kMaxCrossShare * static_cast<double>(n)) return {items};
  const std::unordered_map<const TextItem*, bool> table_side = tables_across(items, best->gx, page_width);
  std::vector<const TextItem*> left, right;
  for (const TextItem* item : items) {
    auto table = table_side.find(item);
    const bool goes_left = table != table_side.end() ? table->second : item->x + item->width / 2 < best->gx;
    (goes_left ? left : right).push_back(item);
  }
  if (left.empty() || right.empty()) return {items};
  return {left, right};
}

}  // namespace rag
