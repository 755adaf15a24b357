// Where a page of positioned items is cut into two columns: the gutter of the common two-column
// layouts, short last columns, and one-column pages that must stay whole.
#include "ingestion/parser/column_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag {
namespace {

using pdf_inspector::TextItem;

constexpr double kA4Width = 595.3;

// `count` lines from x0 to x1, 12 points apart downwards from `top`.
void add_lines(std::vector<TextItem>& items, const std::string& name, int count, double x0, double x1,
               double top = 760) {
  for (int i = 0; i < count; ++i) {
    TextItem item;
    item.text = name + std::to_string(i);
    item.x = x0;
    item.width = x1 - x0;
    item.y = top - 12.0 * i;
    item.height = 10;
    item.font_size = 10;
    items.push_back(item);
  }
}

// The texts of each column, in order.
std::vector<std::vector<std::string>> columns_of(const std::vector<TextItem>& items, double page_width) {
  std::vector<const TextItem*> pointers;
  for (const TextItem& item : items) pointers.push_back(&item);
  std::vector<std::vector<std::string>> out;
  for (const auto& column : split_columns(pointers, page_width)) {
    out.emplace_back();
    for (const TextItem* item : column) out.back().push_back(*item->text);
  }
  return out;
}

std::vector<std::string> names(const std::string& name, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(name + std::to_string(i));
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ColumnSplit, TwoColumnsAreCutAtTheirGutter) {
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    std::vector<std::vector<std::string>> columns;
  };
  std::vector<Case> cases;
  {
    // LaTeX's default 10 pt gutter at the centre of an A4 page: between two fixed positions.
    Case c{"narrow gutter", {}, {names("L", 20), names("R", 20)}};
    add_lines(c.items, "L", 20, 62.4, 292.6);
    add_lines(c.items, "R", 20, 302.6, 532.9);
    cases.push_back(c);
  }
  {
    Case c{"wide gutter", {}, {names("L", 20), names("R", 20)}};
    add_lines(c.items, "L", 20, 62.4, 288.6);
    add_lines(c.items, "R", 20, 306.6, 532.9);
    cases.push_back(c);
  }
  {
    // The last page of a paper: a full left column and a few lines at the top of the right one.
    Case c{"short right column", {}, {names("L", 40), names("R", 8)}};
    add_lines(c.items, "L", 40, 62.4, 288.6);
    add_lines(c.items, "R", 8, 306.6, 532.9);
    cases.push_back(c);
  }
  {
    Case c{"short right column at a narrow gutter", {}, {names("L", 40), names("R", 6)}};
    add_lines(c.items, "L", 40, 62.4, 292.6);
    add_lines(c.items, "R", 6, 302.6, 532.9);
    cases.push_back(c);
  }
  {
    // A title across the page above the columns lands in the column of its centre.
    Case c{"title across a narrow gutter", {}, {joined(names("L", 20), names("T", 1)), names("R", 20)}};
    add_lines(c.items, "L", 20, 62.4, 292.6);
    add_lines(c.items, "R", 20, 302.6, 532.9);
    add_lines(c.items, "T", 1, 100, 480, 790);
    cases.push_back(c);
  }
  {
    Case c{"one column of full lines", {}, {names("F", 30)}};
    add_lines(c.items, "F", 30, 62.4, 532.9);
    cases.push_back(c);
  }
  {
    // Short lines and two marks on the right (a date, a page number) are no second column.
    Case c{"two marks beside short lines", {}, {joined(names("S", 20), names("M", 2))}};
    add_lines(c.items, "S", 20, 62.4, 250);
    add_lines(c.items, "M", 2, 480, 532.9, 790);
    cases.push_back(c);
  }
  {
    // Numbers down the right margin beside a column of text: too few beside the lines they share
    // the height with.
    Case c{"numbers down the margin", {}, {}};
    add_lines(c.items, "S", 40, 62.4, 250);
    for (int i = 0; i < 5; ++i) add_lines(c.items, "N" + std::to_string(i) + "-", 1, 500, 532.9, 760 - 96.0 * i);
    for (const TextItem& item : c.items) c.columns.resize(1), c.columns[0].push_back(*item.text);
    cases.push_back(c);
  }
  {
    // A table whose last column lies right of the centre, between lines of prose that run
    // through the middle of the page: the gutter is not clear over the height of the page.
    Case c{"table column between prose lines", {}, {}};
    add_lines(c.items, "P", 2, 62.4, 532.9, 760);
    add_lines(c.items, "S", 22, 62.4, 250, 736);
    add_lines(c.items, "V", 5, 480, 532.9, 700);
    add_lines(c.items, "Q", 2, 62.4, 532.9, 460);
    for (const TextItem& item : c.items) c.columns.resize(1), c.columns[0].push_back(*item.text);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(columns_of(c.items, kA4Width), c.columns);
  }
}

}  // namespace
}  // namespace rag
