// Where a page of positioned items is cut into two columns: the gutter of the common two-column
// layouts, short last columns, tables across both columns, and one-column pages that must stay
// whole.
#include "ingestion/parser/column_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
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

// `rows` rows of a table across the page, three cells on each side of its centre, 14 points apart
// downwards from `top`; cells are named by `name` and their number in the order added.
void add_table(std::vector<TextItem>& items, const std::string& name, int rows, double top) {
  int cell = 0;
  for (int row = 0; row < rows; ++row)
    for (double x : {70.0, 140.0, 210.0, 330.0, 400.0, 470.0})
      add_lines(items, name + std::to_string(cell++) + "-", 1, x, x + 50, top - 14.0 * row);
}

// The texts of each column, in order.
std::vector<std::vector<std::string>> columns_of(const std::vector<TextItem>& items, double page_width) {
  std::vector<const TextItem*> pointers;
  pointers.reserve(items.size());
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
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(name + std::to_string(i));
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<TextItem> items;
  std::vector<std::vector<std::string>> columns;
};

struct Gutter {
  double x0, x1;
};
constexpr Gutter kNarrowGutter{292.6, 302.6};  // LaTeX's default 10 pt at the centre of an A4 page
constexpr Gutter kWideGutter{288.6, 306.6};

// A page of `left` lines left of the gutter and `right` lines right of it, both from the same top.
Case two_columns(const char* name, int left, int right, Gutter gutter) {
  Case c{name, {}, {names("L", left), names("R", right)}};
  add_lines(c.items, "L", left, 62.4, gutter.x0);
  add_lines(c.items, "R", right, gutter.x1, 532.9);
  return c;
}

TEST(ColumnSplit, TwoColumnsAreCutAtTheirGutter) {
  std::vector<Case> cases{
      two_columns("narrow gutter, between two fixed positions", 20, 20, kNarrowGutter),
      two_columns("wide gutter", 20, 20, kWideGutter),
      // The last page of a paper: a full left column and a few lines at the top of the right one.
      two_columns("short right column", 40, 8, kWideGutter),
      two_columns("short right column at a narrow gutter", 40, 6, kNarrowGutter),
  };
  {
    // A title across the page above the columns lands in the column of its centre.
    Case c = two_columns("title across a narrow gutter", 20, 20, kNarrowGutter);
    c.columns[0].push_back("T0");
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
  // A table across both columns stays whole, in the column that reads it in its place: the left
  // one when it stands above the columns, the right one when it stands below them.
  for (auto [name, table_top, column] :
       {std::tuple{"table above the columns", 800.0, 0}, std::tuple{"table below the columns", 440.0, 1}}) {
    Case c = two_columns(name, 20, 20, kNarrowGutter);
    add_table(c.items, "T", 3, table_top);
    for (int i = 0; i < 18; ++i) c.columns[column].push_back("T" + std::to_string(i) + "-0");
    cases.push_back(c);
  }
  {
    // A table in the left column beside lines of prose in the right one is no table across.
    Case c = two_columns("table beside prose", 10, 20, kWideGutter);
    for (int row = 0; row < 3; ++row)
      for (double x : {70.0, 140.0, 210.0}) {
        const std::string name = "C" + std::to_string(row) + "x" + std::to_string(static_cast<int>(x)) + "-";
        add_lines(c.items, name, 1, x, x + 50, 640 - 12.0 * row);
        c.columns[0].push_back(name + "0");
      }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(columns_of(c.items, kA4Width), c.columns);
  }
}

}  // namespace
}  // namespace rag
