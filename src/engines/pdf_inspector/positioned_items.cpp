#include "engines/pdf_inspector/positioned_items.hpp"

#include "engines/pdf_inspector/display_rows.hpp"

#include <algorithm>

namespace rag::pdf_inspector {
namespace {

// An item's box is its em box on the baseline: one font size high, a fifth of it below the
// baseline. Items of one line then share their vertical centre whatever their fonts' metrics.
constexpr double kDescent = 0.2;

TextItem text_item(std::string text, double x0, double x1, double baseline, double size, bool bold,
                   const PageContent& page, int page_number) {
  TextItem item;
  item.text = std::move(text);
  item.x = x0;
  item.width = x1 - x0;
  item.height = size;
  item.y = page.height - (baseline + kDescent * size);
  item.font_size = size;
  item.is_bold = bold;
  item.page = page_number;
  return item;
}

// The cells of a row as one item: their texts joined by spaces, the size and baseline of the
// cell with the most glyphs.
TextItem row_item(const std::vector<Cell>& cells, const CellRow& row, const PageContent& page, int page_number) {
  std::string text;
  std::size_t glyphs = 0, bold = 0;
  const Cell* widest = &cells[row.front()];
  for (std::size_t i : row) {
    const Cell& c = cells[i];
    if (!text.empty()) text += ' ';
    text += c.text;
    glyphs += c.glyphs;
    bold += c.bold_glyphs;
    if (c.glyphs > widest->glyphs) widest = &c;
  }
  return text_item(std::move(text), cells[row.front()].x0, cells[row.back()].x1, widest->baseline, widest->size,
                   2 * bold > glyphs, page, page_number);
}

}  // namespace

void append_positioned_items(const PageContent& page, const PageCells& cells, const std::vector<FoundTable>& tables,
                             const std::vector<Box>& drawings, int page_number, std::vector<TextItem>& out) {
  std::vector<bool> in_table(cells.cells.size(), false);
  for (const FoundTable& table : tables)
    for (std::size_t i : table.cells) in_table[i] = true;
  const std::vector<bool> drawn = in_drawings(cells.cells, drawings);
  for (const CellRow& row : cells.rows) {
    CellRow free;
    std::copy_if(row.begin(), row.end(), std::back_inserter(free), [&](std::size_t i) { return !in_table[i]; });
    if (free.empty()) continue;
    // A contents entry stays one line with its page number, which a column split would otherwise
    // read after all the entries.
    const bool whole =
        free.size() > 1 && (is_display_row(cells.cells, free) || is_contents_entry(cells.cells, free) ||
                            std::all_of(free.begin(), free.end(), [&](std::size_t i) { return drawn[i]; }));
    if (whole) {
      out.push_back(row_item(cells.cells, free, page, page_number));
      continue;
    }
    for (std::size_t i : free) {
      const Cell& c = cells.cells[i];
      out.push_back(text_item(c.text, c.x0, c.x1, c.baseline, c.size, c.bold(), page, page_number));
    }
  }
  for (const FoundTable& table : tables) {
    const std::vector<Span>& columns = table.grid.columns;
    for (const TableRow& row : table.grid.rows)
      for (const TableCell& cell : row.cells)
        out.push_back(text_item(cell.text, columns[cell.first_column].x0, columns[cell.last_column].x1, row.baseline,
                                row.size, cell.bold, page, page_number));
  }
  for (const Box& image : page.images) {
    TextItem item;
    item.x = image.x0;
    item.y = page.height - image.y1;
    item.width = image.width();
    item.height = image.height();
    item.page = page_number;
    item.item_type = "image";
    out.push_back(std::move(item));
  }
}

}  // namespace rag::pdf_inspector
