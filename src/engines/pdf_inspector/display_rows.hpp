// What is set like a table and is none, told by what tables do not have: code in a monospaced
// face, a line of a formula (a matrix, cases), an expression with its equation number at the
// right, a numbered line of a listing or an algorithm (a line number and one run of text), an
// entry of a table of contents (dot leaders, section and page numbers); and the text that lies in a drawing (tick
// labels, axis titles, legends, glyph markers).
#pragma once

#include "engines/pdf_inspector/page_cells.hpp"

#include <string_view>
#include <vector>

namespace rag::pdf_inspector {

//! True for an equation number: a number in parentheses such as "(3)", "(2.1)", "(B2a)", "（4）".
bool is_equation_number(std::string_view text);

//! True when the row is display material, never a row of a table.
bool is_display_row(const std::vector<Cell>& cells, const CellRow& row);

//! True when the row reads as an entry of a table of contents: it opens with a section number
//! (a cell of its own, or the start of the title's cell) and ends with a page number.
bool is_contents_entry(const std::vector<Cell>& cells, const CellRow& row);

//! True when the rows read as entries of a table of contents, each section number a cell of its
//! own, the page numbers never going down.
bool is_contents_list(const std::vector<Cell>& cells, const std::vector<CellRow>& rows);

//! For each cell, whether it lies in one of the drawing areas or beside its edge, where tick
//! labels and axis titles stand.
std::vector<bool> in_drawings(const std::vector<Cell>& cells, const std::vector<Box>& areas);

}  // namespace rag::pdf_inspector
