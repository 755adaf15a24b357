/*
 * Tests how tables are found on a page, laid out as a grid and rendered, and how ruling lines are
 * read from a PDF. Most tests place short texts at chosen coordinates and pass the page through
 * page_cells into find_tables, or into lay_out_grid for the grid alone. Rules between rows and
 * cells aligned without rules are two separate grounds for a table, each with its own test. The
 * last test writes a real PDF and reads its rules through MupdfDocument.
 */
#include "engines/pdf_inspector/table_finder.hpp"

#include "engines/pdf_inspector/drawings.hpp"
#include "engines/pdf_inspector/mupdf_document.hpp"
#include "engines/pdf_inspector/table_grid.hpp"
#include "support/glyph_page.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag::pdf_inspector {
namespace {

using test::glyph_line;
using test::glyph_page;

// A row of 10-point cells on one baseline, each (text, x) a MuPDF line of its own.
std::vector<TextLine> row_at(double baseline, const std::vector<std::pair<std::string, double>>& cells) {
  std::vector<TextLine> lines;
  lines.reserve(cells.size());
  for (const auto& [text, x] : cells) lines.push_back(glyph_line(x, baseline, {{text}}));
  return lines;
}

std::vector<TextLine> rows(const std::vector<std::vector<TextLine>>& parts) {
  std::vector<TextLine> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A horizontal rule 0.4 points thick, centred on y.
Rule rule_across(double x0, double x1, double y) { return Rule{{x0, y - 0.2, x1, y + 0.2}}; }

// Lists the grid's cells row by row, with the empty ones included as empty strings.
std::vector<std::vector<std::string>> grid_texts(const FoundTable& table) {
  std::vector<std::vector<std::string>> out;
  for (const TableRow& row : table.grid.rows) {
    out.emplace_back();
    for (const TableCell& cell : row.cells) out.back().push_back(cell.text);
  }
  return out;
}

// Cells are built first, because find_tables works on cells and rows; the page width and the areas
// covered by drawings go in beside them.
std::vector<FoundTable> tables_of(const PageContent& page) {
  return find_tables(page_cells(page), page.width, drawing_areas(page.marks));
}

TEST(TableGrid, GroupHeadersSpanColumnsAndMissingCellsAreEmpty) {
  PageContent page = glyph_page(rows({row_at(100, {{"Method", 100}, {"Accuracy", 165}, {"Time", 260}}),
                                      row_at(114, {{"Dev", 160}, {"Test", 200}}),
                                      row_at(128, {{"Base", 100}, {"85.4", 160}, {"84.95", 195}, {"120", 265}}),
                                      row_at(142, {{"Cells", 100}, {"92.8", 160}, {"91.45", 195}, {"101", 265}})}));
  PageCells cells = page_cells(page);
  std::optional<TableGrid> grid = lay_out_grid(cells.cells, cells.rows);
  ASSERT_TRUE(grid);
  // The body sets the columns: 100 to 125, 160 to 180, 195 to 220 and 265 to 280.
  ASSERT_EQ(grid->columns.size(), 4u);
  const TableRow& header = grid->rows[0];
  ASSERT_EQ(header.cells.size(), 3u);
  EXPECT_EQ(header.cells[1].text, "Accuracy");
  // Accuracy covers 165 to 205 and so overlaps the columns at 160 to 180 and 195 to 220. It
  // becomes one cell over columns 1 and 2, which is why this row has three cells for four columns.
  EXPECT_EQ(header.cells[1].first_column, 1u);
  EXPECT_EQ(header.cells[1].last_column, 2u);
  std::vector<std::string> sub;
  for (const TableCell& c : grid->rows[1].cells) sub.push_back(c.text);
  // Nothing stands under Method or Time in this row, so empty cells hold those places and keep Dev
  // and Test in columns 1 and 2.
  EXPECT_EQ(sub, (std::vector<std::string>{"", "Dev", "Test", ""}));

  // One row's cells make no two columns.
  PageCells single = page_cells(glyph_page(row_at(100, {{"only", 100}})));
  EXPECT_FALSE(lay_out_grid(single.cells, single.rows));
}

TEST(TableFinder, RuledBandsOfRowsWithTwoCellsOrMore) {
  const auto header = row_at(104, {{"Option", 100}, {"Default", 180}, {"Effect", 250}});
  const auto body = rows({row_at(124, {{"chunk_size", 100}, {"512", 190}, {"tokens", 250}}),
                          row_at(138, {{"top_k", 100}, {"10", 195}, {"results", 250}})});
  const auto prose = row_at(200, {{"A line of prose below the table, wider than the table.", 60}});
  // The rules lie above the header at 104, between it and the first body row at 124, and below the
  // last row at 138. The prose at 200 is outside the band and must stay out of the table.
  const std::vector<Rule> booktabs = {rule_across(90, 300, 90), rule_across(90, 300, 110), rule_across(90, 300, 146)};

  std::vector<FoundTable> found = tables_of(glyph_page(rows({header, body, prose}), booktabs));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(grid_texts(found[0]),
            (std::vector<std::vector<std::string>>{
                {"Option", "Default", "Effect"}, {"chunk_size", "512", "tokens"}, {"top_k", "10", "results"}}));

  // Two rows of two cells between rules are a table; a boxed paragraph is not.
  std::vector<Rule> frame = {rule_across(90, 300, 112), rule_across(90, 300, 146)};
  EXPECT_EQ(tables_of(glyph_page(body, frame)).size(), 1u);
  const auto boxed = rows({row_at(124, {{"Boxed text of one line", 100}}), row_at(138, {{"and another line", 100}})});
  // Each boxed row has one cell only, so the same frame that makes a table of the body does not
  // make one here.
  EXPECT_TRUE(tables_of(glyph_page(boxed, frame)).empty());

  // Two tables of one width with a caption between their rules stay two tables.
  auto shifted = [](std::vector<TextLine> lines, double dy) {
    for (TextLine& line : lines)
      for (Glyph& g : line.glyphs) g.baseline += dy;
    return lines;
  };
  std::vector<Rule> two = booktabs;
  // The average of the edges gives back the y the rule was centred on. The second set lies at 210,
  // 230 and 266, and the caption at 200 falls between the tables.
  for (const Rule& r : booktabs) two.push_back(rule_across(r.x0, r.x1, (r.y0 + r.y1) / 2 + 120));
  const auto caption = row_at(200, {{"Table 2: Caption", 150}});
  EXPECT_EQ(tables_of(glyph_page(rows({header, body, caption, shifted(header, 120), shifted(body, 120)}), two)).size(),
            2u);
}

TEST(TableFinder, AlignedColumnsOfThreeCellsOverThreeRows) {
  // No rules are drawn here, so alignment alone has to make the table. The numbers start at 200,
  // 205 and 202, but their extents overlap, which is enough for one column.
  const auto table = rows({row_at(100, {{"Journals", 100}, {"12537.64", 200}, {"0.42", 300}}),
                           row_at(114, {{"Theses", 100}, {"845.3", 205}, {"0.31", 300}}),
                           row_at(128, {{"Manuals", 100}, {"96.125", 202}, {"0.27", 300}})});
  std::vector<FoundTable> found = tables_of(glyph_page(table));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].grid.rows.size(), 3u);
  EXPECT_EQ(found[0].cells.size(), 9u);

  struct Case {
    const char* name;
    std::vector<TextLine> lines;
  } not_tables[] = {
      {"two rows",
       rows({row_at(100, {{"a", 100}, {"b", 200}, {"c", 300}}), row_at(114, {{"d", 100}, {"e", 200}, {"f", 300}})})},
      {"rows of two cells: numbered headings, equations",
       rows({row_at(100, {{"1", 100}, {"Introduction", 120}}), row_at(114, {{"E = mc2", 150}, {"(1)", 400}}),
             row_at(128, {{"a + b = c", 150}, {"(2)", 400}}), row_at(142, {{"x = y", 150}, {"(3)", 400}})})},
      {"columns that do not line up",
       rows({row_at(100, {{"a", 100}, {"b", 200}, {"c", 300}}), row_at(114, {{"d", 140}, {"e", 240}, {"f", 340}}),
             row_at(128, {{"g", 180}, {"h", 280}, {"i", 380}})})},
  };
  for (const Case& c : not_tables) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tables_of(glyph_page(c.lines)).empty());
  }
}

TEST(TableFinder, PipeTableKeepsEmptyCellsInPlace) {
  // The third row has only two cells, at 205 and 300. It must neither end the table nor slide its
  // cells to the left.
  std::vector<FoundTable> found = tables_of(glyph_page(
      rows({row_at(100, {{"Group", 100}, {"Model", 200}, {"Pages", 300}}),
            row_at(114, {{"Journal", 100}, {"A", 205}, {"120", 300}}), row_at(128, {{"B", 205}, {"98", 300}}),
            row_at(142, {{"Thesis", 100}, {"C", 205}, {"310", 300}})})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(
      render_pipe_table(found[0]),
      "| Group | Model | Pages |\n| --- | --- | --- |\n| Journal | A | 120 |\n|  | B | 98 |\n| Thesis | C | 310 |");
}

TEST(RulingDevice, KeepsAxisParallelStrokesAndThinFillsOnly) {
  test::TempDir dir;
  test::PdfPage page;
  // Fill colour carries over from one drawing to the next, so 0 g sets it back to black after the
  // white rule. The dot at the end is therefore dropped for its shape, not its colour.
  page.drawing =
      "0.6 w 72 700 m 500 700 l S\n"            // a stroked horizontal rule
      "100 600 0.5 80 re f\n"                   // a thin filled vertical rule
      "0.5 w 72 400 200 50 re S\n"              // a stroked frame: four rules
      "72 300 300 40 re f\n"                    // a panel, not a rule
      "1 g 72 250 300 0.5 re f 0 g\n"           // a white rule nobody sees
      "72 200 m 150 260 300 200 500 200 c S\n"  // a curve
      "72 150 m 300 120 l S\n"                  // a slanted line
      "72 100 2 0.5 re f\n";                    // a dot
  const std::string path = dir.write("rules.pdf", test::write_pdf({page})).string();
  MupdfDocument document(path, EngineOptions{});
  const std::vector<Rule> rules = document.read_page(0).rules;
  // One stroked rule, one thin fill and four sides of the frame; the other drawings add none.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_TRUE(rules[0].horizontal());
  EXPECT_NEAR(rules[0].x0, 72, 0.01);
  EXPECT_NEAR(rules[0].x1, 500, 0.01);
  // PDF measures y from the bottom and rules are kept from the top, so 700 on a page 792 high
  // becomes 92.
  EXPECT_NEAR((rules[0].y0 + rules[0].y1) / 2, 92, 0.01);
  // The thickness of a stroked rule is its line width, set by 0.6 w.
  EXPECT_NEAR(rules[0].height(), 0.6, 0.01);
  EXPECT_FALSE(rules[1].horizontal());
  // The fill spans 600 to 680 from the bottom, which turns into 112 to 192 from the top; the upper
  // edge becomes the smaller value.
  EXPECT_NEAR(rules[1].y0, 112, 0.01);
  EXPECT_NEAR(rules[1].y1, 192, 0.01);
  const auto horizontals = std::count_if(rules.begin(), rules.end(), [](const Rule& r) { return r.horizontal(); });
  // The stroked rule and the top and bottom of the frame.
  EXPECT_EQ(horizontals, 3);
}

}  // namespace
}  // namespace rag::pdf_inspector
