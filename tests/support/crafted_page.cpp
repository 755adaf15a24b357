/*
 * Builds positioned text items for a page whose height grows with its line count.
 */
#include "support/crafted_page.hpp"

#include <string>

namespace rag::test {

constexpr double kLineSpacing = 12;
constexpr double kMargin = 100;

double tall_page_height(std::size_t lines) { return static_cast<double>(lines) * kLineSpacing + 2 * kMargin; }

std::vector<pdf_inspector::TextItem> tall_page_items(std::size_t lines) {
  std::vector<pdf_inspector::TextItem> items(lines);
  // For three lines the page is 236 high, so the baselines run 136, 124, 112; the last is at 112
  // whatever the count.
  const double top = tall_page_height(lines) - kMargin;
  for (std::size_t i = 0; i < lines; ++i) {
    pdf_inspector::TextItem& item = items[i];
    item.text = "line " + std::to_string(i);
    item.x = 72;
    item.y = top - static_cast<double>(i) * kLineSpacing;
    item.width = 40;
    item.height = 10;
    item.font_size = 10;
    item.page = 1;
  }
  return items;
}

}  // namespace rag::test
