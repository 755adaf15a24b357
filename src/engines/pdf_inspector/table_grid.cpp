/*
 * Derives the columns of a table from the horizontal extents of its cells, then places every row
 * on them. Cells that span columns are set aside first, the rest are merged into column spans, and
 * spans with too little support are dropped. Each cell is then mapped to the columns it covers,
 * pieces that meet in a column are joined, and gaps are filled with empty cells. The joining and
 * filling count on the cells of a row coming in from left to right.
 */
#include "engines/pdf_inspector/table_grid.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace rag::pdf_inspector {
namespace {

bool overlaps(double a0, double a1, double b0, double b1) { return a0 < b1 && b0 < a1; }

// A cell that covers two or more cells of some other row spans columns and defines none.
bool spans_columns(const std::vector<Cell>& cells, const std::vector<CellRow>& rows, std::size_t row,
                   std::size_t index) {
  const Cell& c = cells[index];
  // One such row is enough: a header from 0 to 100 over cells 0 to 40 and 60 to 100 covers two and
  // is left out of the columns.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == row) continue;
    auto covered = std::count_if(rows[r].begin(), rows[r].end(),
                                 [&](std::size_t o) { return overlaps(c.x0, c.x1, cells[o].x0, cells[o].x1); });
    if (covered >= 2) return true;
  }
  return false;
}

struct Column {
  Span span;
  std::set<std::size_t> rows;  // the rows with a cell in it
};

std::vector<Span> columns_of(const std::vector<Cell>& cells, const std::vector<CellRow>& rows) {
  struct Piece {
    Span span;
    std::size_t row;
  };
  std::vector<Piece> pieces;
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t index : rows[r])
      if (!spans_columns(cells, rows, r, index)) pieces.push_back({{cells[index].x0, cells[index].x1}, r});
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.span.x0 < b.span.x0; });
  std::vector<Column> columns;
  for (const Piece& p : pieces) {
    // Sorted by left edge, a piece can only extend the last column or open a new one: 10 to 30, 25
    // to 50 and 60 to 80 give 10 to 50 and 60 to 80. Extents that merely touch also merge, unlike
    // in overlaps().
    if (!columns.empty() && p.span.x0 <= columns.back().span.x1) {
      columns.back().span.x1 = std::max(columns.back().span.x1, p.span.x1);
      columns.back().rows.insert(p.row);
    } else {
      columns.push_back({p.span, {p.row}});
    }
  }
  // A column only one row has text in, among several rows, is a stray cell between columns.
  const std::size_t min_rows = std::min<std::size_t>(2, rows.size());
  // A table of one row needs support from that row alone. Text of a dropped column is not lost, as
  // columns_covered still finds a place for it.
  std::vector<Span> kept;
  for (const Column& c : columns)
    if (c.rows.size() >= min_rows) kept.push_back(c.span);
  return kept;
}

// The columns a cell covers: those it overlaps, or the nearest one when it sits in a gap.
std::pair<std::size_t, std::size_t> columns_covered(const Cell& cell, const std::vector<Span>& columns) {
  std::size_t first = columns.size(), last = 0;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (overlaps(cell.x0, cell.x1, columns[c].x0, columns[c].x1)) {
      first = std::min(first, c);
      last = c;
    }
  if (first < columns.size()) return {first, last};
  std::size_t nearest = 0;
  // Between columns 0 to 40 and 60 to 100, a cell from 42 to 48 has its centre 25 from the first
  // and 35 from the second, so it goes to the first. A tie goes left.
  double best = INFINITY;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double distance = std::abs(cell.centre() - (columns[c].x0 + columns[c].x1) / 2);
    if (distance < best) best = distance, nearest = c;
  }
  return {nearest, nearest};
}

}  // namespace

std::optional<TableGrid> lay_out_grid(const std::vector<Cell>& cells, const std::vector<CellRow>& rows) {
  TableGrid grid;
  grid.columns = columns_of(cells, rows);
  if (grid.columns.size() < 2) return std::nullopt;
  for (const CellRow& row : rows) {
    TableRow out;
    // The cell with the most glyphs sets the baseline and size of the row, so a short mark beside
    // it does not.
    std::size_t widest = row.front();
    for (std::size_t index : row)
      if (cells[index].glyphs > cells[widest].glyphs) widest = index;
    out.baseline = cells[widest].baseline;
    out.size = cells[widest].size;
    for (std::size_t index : row) {
      const Cell& cell = cells[index];
      auto [first, last] = columns_covered(cell, grid.columns);
      // Two pieces of text in one column are one cell.
      if (!out.cells.empty() && first <= out.cells.back().last_column) {
        // A cell over columns 0 and 1 followed by one over 1 and 2 becomes a single cell over 0 to
        // 2, with the bold flag of the first.
        TableCell& previous = out.cells.back();
        previous.text += ' ' + cell.text;
        previous.last_column = std::max(previous.last_column, last);
        continue;
      }
      out.cells.push_back({cell.text, first, last, cell.bold()});
    }
    std::vector<TableCell> filled;
    // The first column not yet covered. With four columns and one cell over 1 and 2, empty cells
    // are added for 0 and 3.
    std::size_t next = 0;
    for (TableCell& cell : out.cells) {
      for (; next < cell.first_column; ++next) filled.push_back({"", next, next, false});
      next = cell.last_column + 1;
      filled.push_back(std::move(cell));
    }
    for (; next < grid.columns.size(); ++next) filled.push_back({"", next, next, false});
    out.cells = std::move(filled);
    grid.rows.push_back(std::move(out));
  }
  return grid;
}

}  // namespace rag::pdf_inspector
