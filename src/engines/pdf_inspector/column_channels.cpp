#include "engines/pdf_inspector/column_channels.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace rag::pdf_inspector {
namespace {

constexpr std::size_t kMinChannelRows = 3;
constexpr double kMaxRowGap = 3.0;  // font sizes between the baselines of rows of one table
constexpr std::size_t kNoGap = std::numeric_limits<std::size_t>::max();

// White space on a row: an inner gap of one of its cells, or the space between two cells.
struct RowGap {
  double x0, x1;
  std::size_t cell;   // the cell holding it, for inner gaps
  std::size_t inner;  // its index among the cell's gaps, kNoGap between cells
};

std::vector<RowGap> gaps_of(const PageCells& page, const CellRow& row) {
  std::vector<RowGap> gaps;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const Cell& cell = page.cells[row[k]];
    for (std::size_t g = 0; g < cell.gaps.size(); ++g) gaps.push_back({cell.gaps[g].x0, cell.gaps[g].x1, row[k], g});
    if (k + 1 < row.size()) gaps.push_back({cell.x1, page.cells[row[k + 1]].x0, row[k], kNoGap});
  }
  return gaps;
}

double row_size(const PageCells& page, const CellRow& row) { return std::max(page.cells[row.front()].size, 1.0); }

// Rows that follow each other closely on one side of the page: where a channel may run.
bool adjacent(const PageCells& page, const CellRow& upper, const CellRow& lower) {
  const Cell& a = page.cells[upper.front()];
  const Cell& b = page.cells[lower.front()];
  return a.side == b.side && b.baseline - a.baseline <= kMaxRowGap * row_size(page, upper);
}

// The inner gaps that channels pass through, as (cell, gap index).
std::set<std::pair<std::size_t, std::size_t>> channel_cuts(const PageCells& page) {
  std::vector<std::vector<RowGap>> gaps;
  for (const CellRow& row : page.rows) gaps.push_back(gaps_of(page, row));
  std::set<std::pair<std::size_t, std::size_t>> cuts;
  for (std::size_t start = 0; start < page.rows.size(); ++start)
    for (const RowGap& first : gaps[start]) {
      double x0 = first.x0, x1 = first.x1;
      std::vector<const RowGap*> path{&first};
      for (std::size_t r = start + 1; r < page.rows.size() && adjacent(page, page.rows[r - 1], page.rows[r]); ++r) {
        const RowGap* best = nullptr;
        double best_width = 0;
        for (const RowGap& g : gaps[r]) {
          const double width = std::min(x1, g.x1) - std::max(x0, g.x0);
          if (width > best_width) best = &g, best_width = width;
        }
        if (!best || best_width < kNarrowGap * row_size(page, page.rows[r])) break;
        x0 = std::max(x0, best->x0);
        x1 = std::min(x1, best->x1);
        path.push_back(best);
      }
      if (path.size() < kMinChannelRows) continue;
      for (const RowGap* g : path)
        if (g->inner != kNoGap) cuts.insert({g->cell, g->inner});
    }
  return cuts;
}

// The part of `cell` between two of its inner gaps (or its ends).
Cell piece_of(const Cell& cell, const InnerGap* before, const InnerGap* after) {
  Cell piece = cell;
  const std::size_t from = before ? before->offset : 0;
  const std::size_t to = after ? after->offset : cell.text.size();
  piece.text = utf8::trim(cell.text.substr(from, to - from));
  piece.x0 = before ? before->x1 : cell.x0;
  piece.x1 = after ? after->x0 : cell.x1;
  const double share = cell.text.empty() ? 0 : static_cast<double>(to - from) / static_cast<double>(cell.text.size());
  auto part = [share](std::size_t count) { return static_cast<std::size_t>(static_cast<double>(count) * share); };
  piece.glyphs = part(cell.glyphs);
  piece.bold_glyphs = part(cell.bold_glyphs);
  piece.mono_glyphs = part(cell.mono_glyphs);
  piece.math_glyphs = part(cell.math_glyphs);
  piece.gaps.clear();
  for (const InnerGap& g : cell.gaps)
    if (g.offset > from && g.offset < to) piece.gaps.push_back({g.x0, g.x1, g.offset - from});
  return piece;
}

}  // namespace

PageCells split_at_channels(const PageCells& page) {
  const auto cuts = channel_cuts(page);
  if (cuts.empty()) return page;
  PageCells out{{}, {}, page.horizontals, page.verticals};
  std::vector<std::vector<std::size_t>> pieces(page.cells.size());
  for (std::size_t i = 0; i < page.cells.size(); ++i) {
    const Cell& cell = page.cells[i];
    const InnerGap* before = nullptr;
    for (std::size_t g = 0; g < cell.gaps.size(); ++g) {
      if (!cuts.count({i, g})) continue;
      pieces[i].push_back(out.cells.size());
      out.cells.push_back(piece_of(cell, before, &cell.gaps[g]));
      before = &cell.gaps[g];
    }
    pieces[i].push_back(out.cells.size());
    out.cells.push_back(piece_of(cell, before, nullptr));
  }
  for (const CellRow& row : page.rows) {
    CellRow cut;
    for (std::size_t i : row) cut.insert(cut.end(), pieces[i].begin(), pieces[i].end());
    out.rows.push_back(std::move(cut));
  }
  return out;
}

}  // namespace rag::pdf_inspector
