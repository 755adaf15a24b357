// Turns one page's content into positioned items, in PDF coordinates (points, origin
// bottom-left): one per cell of text, except that a row of display material or of a drawing's
// text is one item (its pieces are no table cells); one per cell of each table's grid (empty
// ones included, as wide as their column, so that a table's rows line up); and one per
// embedded image.
#pragma once

#include "engines/pdf_inspector/page_cells.hpp"
#include "engines/pdf_inspector/page_content.hpp"
#include "engines/pdf_inspector/pdf_inspector.hpp"
#include "engines/pdf_inspector/table_finder.hpp"

#include <vector>

namespace rag::pdf_inspector {

//! Appends the items of a page (page_number 1-based) whose drawings cover `drawings`: cells
//! outside tables, the tables' cells, then images.
void append_positioned_items(const PageContent& page, const PageCells& cells, const std::vector<FoundTable>& tables,
                             const std::vector<Box>& drawings, int page_number, std::vector<TextItem>& out);

}  // namespace rag::pdf_inspector
