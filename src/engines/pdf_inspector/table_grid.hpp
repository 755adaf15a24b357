// Lays the cells of a table out on a grid. Columns come from the extents of the cells (a cell
// that spans two cells of another row, such as a group header, makes none of its own); every
// row then covers every column exactly once, with empty cells where it has no text.
#pragma once

#include "engines/pdf_inspector/column_gutter.hpp"
#include "engines/pdf_inspector/page_cells.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct TableCell {
  std::string text;  //!< "" for a column the row has no text in
  std::size_t first_column = 0, last_column = 0;
  bool bold = false;
};

struct TableRow {
  double baseline = 0;  //!< y downwards
  double size = 0;
  std::vector<TableCell> cells;  //!< left to right, covering every column once
};

struct TableGrid {
  std::vector<Span> columns;   //!< left to right
  std::vector<TableRow> rows;  //!< top to bottom
};

//! The grid of the given rows of `cells`, or nothing when they do not make two columns.
std::optional<TableGrid> lay_out_grid(const std::vector<Cell>& cells, const std::vector<CellRow>& rows);

}  // namespace rag::pdf_inspector
