/*
 * Keeps cell texts in nested ordered maps that set() fills and that rows() and render() turn into
 * a dense table, with both steps charged to the caller's budget.
 */
#include "engines/anydoc/sheet_grid.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace rag::anydoc {

void SheetGrid::set(std::uint32_t row, std::uint32_t column, std::string text) {
  if (utf8::trim(text).empty()) return;
  budget_.charge_cells(1, text.size());
  rows_[row][column] = std::move(text);
}

TableRows SheetGrid::rows() const {
  if (rows_.empty()) return {};
  std::uint32_t min_column = UINT32_MAX;
  std::uint32_t max_column = 0;
  for (const auto& [row, cells] : rows_) {
    // A row exists only once set() has stored a cell in it, so begin() and rbegin() are valid
    // here.
    min_column = std::min(min_column, cells.begin()->first);
    max_column = std::max(max_column, cells.rbegin()->first);
  }
  std::uint64_t width = std::uint64_t{max_column} - min_column + 1;
  // The padded rectangle is charged before it is allocated: two rows spanning columns 0 to 9 cost
  // 20 cells.
  budget_.charge_cells(width * rows_.size());
  TableRows table;
  for (const auto& [row, cells] : rows_) {
    std::vector<std::string> line(width);
    for (const auto& [column, text] : cells) line[column - min_column] = text;
    table.push_back(std::move(line));
  }
  return table;
}

void SheetGrid::render(MarkdownBuilder& out, std::string_view name) const {
  out.heading(2, name);
  out.table(rows());
}

}  // namespace rag::anydoc
