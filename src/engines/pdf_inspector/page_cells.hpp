// The cells of a page: runs of text on one baseline that end only at a gap clearly wider than a
// word space or at a column separator (a vertical ruling line, or the gutter between two
// columns of prose). MuPDF cuts its lines at narrower gaps as well; such pieces are joined again.
#pragma once

#include "engines/pdf_inspector/glyph_runs.hpp"
#include "engines/pdf_inspector/page_content.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rag::pdf_inspector {

//! Position of a line in PageContent: (block index, line index).
using LineRef = std::pair<std::size_t, std::size_t>;

struct Cell {
  std::string text;  //!< UTF-8, trimmed
  double x0 = 0, x1 = 0;
  double baseline = 0;  //!< of most of its glyphs, y downwards
  double size = 0;      //!< the size most of its glyphs are set in
  std::size_t glyphs = 0;
  std::size_t bold_glyphs = 0;
  std::size_t mono_glyphs = 0;
  std::size_t math_glyphs = 0;
  int side = 0;                //!< 0 left of the gutter or no gutter, 1 right of it
  std::vector<LineRef> lines;  //!< the MuPDF lines its text came from
  std::vector<InnerGap> gaps;  //!< left to right
  std::size_t origin = 0;      //!< the page cell it is, or was cut from
  bool bold() const { return 2 * bold_glyphs > glyphs; }
  double centre() const { return (x0 + x1) / 2; }
};

//! Cells of one side of the page whose baselines agree, left to right.
using CellRow = std::vector<std::size_t>;

struct PageCells {
  std::vector<Cell> cells;
  std::vector<CellRow> rows;  //!< left side top to bottom, then the right side
  std::vector<Rule> horizontals;
  std::vector<Rule> verticals;
};

//! Every cell of the page, grouped into rows.
PageCells page_cells(const PageContent& page);

//! The given cells grouped into rows (sides ignored): baselines within half a font size of the
//! row's first cell share it; rows top to bottom, cells left to right.
std::vector<CellRow> group_rows(const std::vector<Cell>& cells, std::vector<std::size_t> members);

}  // namespace rag::pdf_inspector
