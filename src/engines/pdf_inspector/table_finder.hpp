// Finds tables on a page from what tables have and prose does not: ruling lines above, between
// and below rows of two or more cells, or columns of gapped cells (three or more to a row) that
// stay aligned over three rows or more. Cells are first cut where a column boundary runs
// through them (column_channels). Display material (code, formulas, numbered lines) and the
// text of drawings are set like tables and never make one (display_rows).
#pragma once

#include "engines/pdf_inspector/page_cells.hpp"
#include "engines/pdf_inspector/table_grid.hpp"

#include <set>
#include <string>
#include <vector>

namespace rag::pdf_inspector {

struct FoundTable {
  TableGrid grid;
  std::set<std::size_t> cells;  //!< the page cells it holds (whole or in part)
  std::set<LineRef> lines;      //!< the MuPDF lines those came from
};

//! The tables of a page whose drawings cover `drawings`.
std::vector<FoundTable> find_tables(const PageCells& page, double page_width, const std::vector<Box>& drawings);

//! The table as a Markdown pipe table (first row as header).
std::string render_pipe_table(const FoundTable& table);

}  // namespace rag::pdf_inspector
