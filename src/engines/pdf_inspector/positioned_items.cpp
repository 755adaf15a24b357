#include "engines/pdf_inspector/positioned_items.hpp"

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

}  // namespace

void append_positioned_items(const PageContent& page, const PageCells& cells, const std::vector<FoundTable>& tables,
                             int page_number, std::vector<TextItem>& out) {
  std::vector<bool> in_table(cells.cells.size(), false);
  for (const FoundTable& table : tables)
    for (std::size_t i : table.cells) in_table[i] = true;
  for (const CellRow& row : cells.rows)
    for (std::size_t i : row) {
      if (in_table[i]) continue;
      const Cell& c = cells.cells[i];
      out.push_back(text_item(c.text, c.x0, c.x1, c.baseline, c.size, c.bold(), page, page_number));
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
