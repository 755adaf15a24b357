/*
 * Turns a page's glyph lines into cells and rows. page_cells sorts the rules by direction, cuts
 * each line into fragments with split_runs and gives each fragment a side of the gutter; it then
 * groups one side at a time with group_rows and merges neighbours through join. The vertical rules
 * must be collected first, because both the cutting and the merging consult them.
 */
#include "engines/pdf_inspector/page_cells.hpp"

#include "engines/pdf_inspector/column_gutter.hpp"
#include "engines/pdf_inspector/glyph_runs.hpp"

#include <algorithm>
#include <cmath>

namespace rag::pdf_inspector {
namespace {

constexpr double kRowTolerance = 0.5;  // baselines within this many font sizes share a row
constexpr double kSpaceGap = 0.3;      // a gap this many font sizes wide reads as a space

// A fragment joins the cell on its left: text, extent and votes.
void join(Cell& cell, Cell&& next) {
  const double gap = next.x0 - cell.x1;
  const double size = std::max(cell.size, next.size);
  // The space goes in first, so the offsets below count it: joining to "ab" across a wide enough
  // gap gives "ab ", the new gap gets offset 3, and an inner offset of 4 becomes 7.
  if (gap > kSpaceGap * size) cell.text += ' ';
  if (gap >= kNarrowGap * size) cell.gaps.push_back({cell.x1, next.x0, cell.text.size()});
  for (InnerGap& inner : next.gaps) {
    inner.offset += cell.text.size();
    cell.gaps.push_back(inner);
  }
  cell.text += next.text;
  cell.x0 = std::min(cell.x0, next.x0);
  cell.x1 = std::max(cell.x1, next.x1);
  // Compares with the count gathered so far, so it has to run before the counts are added; on a
  // tie the left piece keeps its size and baseline.
  if (next.glyphs > cell.glyphs) {
    cell.size = next.size;
    cell.baseline = next.baseline;
  }
  cell.glyphs += next.glyphs;
  cell.bold_glyphs += next.bold_glyphs;
  cell.mono_glyphs += next.mono_glyphs;
  cell.math_glyphs += next.math_glyphs;
  cell.lines.insert(cell.lines.end(), next.lines.begin(), next.lines.end());
}

}  // namespace

std::vector<CellRow> group_rows(const std::vector<Cell>& cells, std::vector<std::size_t> members) {
  std::stable_sort(members.begin(), members.end(),
                   [&](std::size_t a, std::size_t b) { return cells[a].baseline < cells[b].baseline; });
  std::vector<CellRow> rows;
  for (std::size_t index : members) {
    if (!rows.empty()) {
      const Cell& first = cells[rows.back().front()];
      // Measured from the row's first cell, not the previous one, so a row cannot creep downwards:
      // at size 10, baselines 100 and 104 share a row and 108 starts another. The floor of 1.0
      // keeps half a point of tolerance for tiny sizes.
      if (std::abs(cells[index].baseline - first.baseline) <= kRowTolerance * std::max(first.size, 1.0)) {
        rows.back().push_back(index);
        continue;
      }
    }
    rows.push_back({index});
  }
  // Only now may the order change, since grouping relied on the front cell being the topmost.
  for (CellRow& row : rows)
    std::stable_sort(row.begin(), row.end(), [&](std::size_t a, std::size_t b) { return cells[a].x0 < cells[b].x0; });
  return rows;
}

PageCells page_cells(const PageContent& page) {
  PageCells out;
  for (const Rule& rule : page.rules) (rule.horizontal() ? out.horizontals : out.verticals).push_back(rule);

  std::vector<Cell> fragments;
  for (std::size_t b = 0; b < page.blocks.size(); ++b)
    for (std::size_t l = 0; l < page.blocks[b].lines.size(); ++l)
      for (GlyphRun& run : split_runs(page.blocks[b].lines[l], page.fonts, out.verticals))
        fragments.push_back(Cell{std::move(run.text),
                                 run.x0,
                                 run.x1,
                                 run.baseline,
                                 run.size,
                                 run.glyphs,
                                 run.bold_glyphs,
                                 run.mono_glyphs,
                                 run.math_glyphs,
                                 0,
                                 {{b, l}},
                                 std::move(run.gaps),
                                 0});

  std::vector<Span> spans;
  spans.reserve(fragments.size());
  for (const Cell& f : fragments) spans.push_back({f.x0, f.x1, f.baseline - f.size, f.baseline});
  // Without a gutter all fragments keep side 0 and the second pass below finds nothing; a centre
  // exactly on the gutter counts as right.
  if (std::optional<double> gutter = find_gutter(spans, page.width))
    for (Cell& f : fragments) f.side = f.centre() < *gutter ? 0 : 1;

  // Pieces of one row that no wide gap or separator parts are one cell.
  for (int side = 0; side < 2; ++side) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < fragments.size(); ++i)
      if (fragments[i].side == side) members.push_back(i);
    for (const CellRow& row : group_rows(fragments, std::move(members))) {
      CellRow joined;
      for (std::size_t index : row) {
        Cell& piece = fragments[index];
        if (!joined.empty()) {
          // Fetched anew for each piece, as push_back below may move the cells.
          Cell& last = out.cells[joined.back()];
          const double size = std::max(last.size, piece.size);
          if (!is_wide_gap(piece.x0 - last.x1, size) &&
              !separates(out.verticals, last.x1, piece.x0, piece.baseline, size)) {
            join(last, std::move(piece));
            continue;
          }
        }
        joined.push_back(out.cells.size());
        // The size before the push is the index the cell is about to get.
        piece.origin = out.cells.size();
        out.cells.push_back(std::move(piece));
      }
      out.rows.push_back(std::move(joined));
    }
  }
  return out;
}

}  // namespace rag::pdf_inspector
