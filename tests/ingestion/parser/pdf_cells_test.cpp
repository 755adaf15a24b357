/*
 * Checks how positioned glyphs become runs, cells and rows of a page, and where columns part.
 * Hand-built glyph lines go to split_runs directly, or through glyph_page into page_cells, whose
 * cells split_at_channels may then cut further; find_gutter is tried on bare spans. The expected
 * positions follow from the glyph width of these lines: at the default 10-point size a character
 * is 5 points wide, so three characters from x 100 end at 115. A change to that width moves the
 * expected numbers too.
 */
#include "engines/pdf_inspector/page_cells.hpp"

#include "engines/pdf_inspector/column_channels.hpp"
#include "engines/pdf_inspector/column_gutter.hpp"
#include "engines/pdf_inspector/glyph_runs.hpp"

#include "support/glyph_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rag::pdf_inspector {
namespace {

using test::glyph_line;
using test::glyph_page;
using Piece = test::GlyphPiece;

const std::vector<FontFace>& kFonts = test::glyph_page_fonts();

std::vector<std::string> texts(const std::vector<GlyphRun>& runs) {
  std::vector<std::string> out;
  out.reserve(runs.size());
  for (const GlyphRun& r : runs) out.push_back(r.text);
  return out;
}

// Without a rule in between, a gap ends a run once it is wider than the font size. At 10 points,
// gaps of 12 and 15 do so, while a 4-point shift plus the 5-point space, 9 in all, does not.
TEST(GlyphRuns, RunsEndAtWideGapsAndSeparatorsOnly) {
  // The text chunk_size ends at 150 and 512 starts at 155, so this rule stands inside the gap, and
  // its y range takes in the baseline at 100. The 5 points alone would leave the run whole.
  const Rule separator{{152, 80, 153, 110}};
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Rule> verticals;
    std::vector<std::string> runs;
  } cases[] = {
      {"fonts, sizes and scripts change inside a run",
       {{"Use "}, {"section", 0, 10, 1}, {", x"}, {"2", 0, 7, 2, 3}, {" + y"}, {"i", 0, 7, 2, -2}, {" [12] holds"}},
       {},
       {"Use section, x2 + yi [12] holds"}},
      {"a stretched word space does not end a run", {{"one"}, {" two", 4}}, {}, {"one two"}},
      {"a gap wider than the font size does", {{"Name"}, {"12537.64", 12}, {"3", 15}}, {}, {"Name", "12537.64", "3"}},
      {"a decimal point set apart stays in its number", {{"12537"}, {".", 0, 10, 2}, {"64"}}, {}, {"12537.64"}},
      {"a vertical rule in a narrow gap ends a run", {{"chunk_size"}, {"512", 5}}, {separator}, {"chunk_size", "512"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(split_runs(glyph_line(100, 100, c.pieces), kFonts, c.verticals)), c.runs);
  }
}

TEST(GlyphRuns, SizeBaselineAndBoldAreThoseOfMostGlyphs) {
  // Seven of the ten counted glyphs are 14-point, bold and on baseline 100, so they outvote the
  // raised 8-point figure and the two regular 10-point letters.
  std::vector<GlyphRun> runs =
      split_runs(glyph_line(100, 100, {{"Heading", 0, 14, 3}, {"1", 0, 8, 0, 4}, {" ab", 0, 10, 0}}), kFonts, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size, 14);
  EXPECT_EQ(runs[0].baseline, 100);
  EXPECT_TRUE(runs[0].bold());
  // Seven for the heading, one for the raised figure and two for the letters; the space is not
  // counted.
  EXPECT_EQ(runs[0].glyphs, 10u);

  // A superscript first does not lend the run its size or baseline.
  runs = split_runs(glyph_line(100, 100, {{"1", 0, 7, 0, 4}, {"Footnote text"}}), kFonts, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size, 10);
  EXPECT_EQ(runs[0].baseline, 100);
}

TEST(GlyphRuns, InnerGapsMarkWhereAColumnBoundaryMayPass) {
  // Five points are too few to split a 10-point run, but the gap is recorded so that a column
  // boundary can still be drawn there.
  std::vector<GlyphRun> runs = split_runs(glyph_line(100, 100, {{"512"}, {"tokens per passage", 5}}), kFonts, {});
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].gaps.size(), 1u);  // the word spaces are narrower
  // The offset points at the first character after the gap, past any space that stands for it.
  EXPECT_EQ(runs[0].text.substr(runs[0].gaps[0].offset), "tokens per passage");
  EXPECT_DOUBLE_EQ(runs[0].gaps[0].x0, 115);
  EXPECT_DOUBLE_EQ(runs[0].gaps[0].x1, 120);
}

TEST(PageCells, PiecesOfOneBaselineJoinUnlessAWideGapOrTheGutterPartsThem) {
  // MuPDF made two lines of what is one run of text: 8 points apart in 10-point type.
  PageCells joined = page_cells(glyph_page({glyph_line(100, 100, {{"first"}}), glyph_line(133, 100, {{"second"}})}));
  ASSERT_EQ(joined.cells.size(), 1u);
  EXPECT_EQ(joined.cells[0].text, "first second");
  EXPECT_EQ(joined.cells[0].lines.size(), 2u);
  EXPECT_EQ(joined.rows.size(), 1u);

  // The first piece ends at 125. Starting the second at 133 leaves 8 points, which joins them; 137
  // leaves 12, more than the type size of 10.
  PageCells apart = page_cells(glyph_page({glyph_line(100, 100, {{"first"}}), glyph_line(137, 100, {{"second"}})}));
  EXPECT_EQ(apart.cells.size(), 2u);

  // Two columns of prose 9 points apart: narrower than a wide gap, but the gutter parts them.
  std::vector<TextLine> lines;
  // 44 characters of 5 points make 220, so the left column runs from 60 to 280 and the right one
  // starts at 289.
  const std::string prose(44, 'a');
  for (int i = 0; i < 10; ++i) {
    lines.push_back(glyph_line(60, 100 + 12.0 * i, {{prose}}));
    lines.push_back(glyph_line(289, 100 + 12.0 * i, {{prose}}));
  }
  PageCells columns = page_cells(glyph_page(lines));
  EXPECT_EQ(columns.cells.size(), 20u);
  // Left and right lines share baselines in pairs, yet each makes a row of its own, because a row
  // does not reach across the gutter.
  EXPECT_EQ(columns.rows.size(), 20u);
  // Rows hold indexes into cells. The last row belongs to the right column, which is side 1.
  EXPECT_EQ(columns.cells[columns.rows.back().front()].side, 1);
}

TEST(ColumnGutter, FoundFromProseLinesOnly) {
  // These spans carry no y values, so the cases built with them are decided by horizontal extent
  // and number of lines alone.
  auto lines = [](std::vector<Span> spans, int count) {
    std::vector<Span> out;
    for (int i = 0; i < count; ++i) out.insert(out.end(), spans.begin(), spans.end());
    return out;
  };
  // `count` lines from x0 to x1 at 12-point leading from the top of the text.
  auto column = [](double x0, double x1, int count) {
    std::vector<Span> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) out.push_back({x0, x1, 100 + 12.0 * i, 110 + 12.0 * i});
    return out;
  };
  std::vector<Span> two_columns = lines({{60, 280}, {300, 520}}, 10);
  two_columns.push_back({100, 480});  // a title across both
  // A full column beside a short one 10 points away, as on a page the text ends on.
  std::vector<Span> short_column = column(60, 290, 40);
  for (const Span& s : column(300, 530, 10)) short_column.push_back(s);
  short_column.push_back({100, 480, 60, 80});
  // Ten lines beside forty count as a column; two beside forty do not.
  std::vector<Span> stray_lines = column(60, 290, 40);
  for (const Span& s : column(300, 530, 2)) stray_lines.push_back(s);
  struct Case {
    const char* name;
    std::vector<Span> spans;
    // The expected gutter lies half a point right of the left column's edge, not in the middle of
    // the gap: 280 gives 280.5 and 290 gives 290.5. Halves are exact in binary, so the doubles can
    // be compared with EXPECT_EQ.
    std::optional<double> gutter;
  } cases[] = {
      {"two columns", two_columns, 280.5},
      {"a short last column", short_column, 290.5},
      {"two lines beside a column are no column", stray_lines, std::nullopt},
      {"one column", lines({{60, 520}}, 20), std::nullopt},
      {"a table alone has no prose", lines({{60, 100}, {200, 240}, {300, 340}}, 10), std::nullopt},
      {"too few lines to tell", lines({{60, 280}, {300, 520}}, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_gutter(c.spans, 595), c.gutter);
  }
}

std::vector<std::vector<std::string>> row_texts(const PageCells& page) {
  std::vector<std::vector<std::string>> out;
  for (const CellRow& row : page.rows) {
    out.emplace_back();
    for (std::size_t i : row) out.back().push_back(page.cells[i].text);
  }
  return out;
}

TEST(ColumnChannels, AChannelDownThreeRowsCutsTheCellsItCrosses) {
  // A right-aligned number column 5 points before a left-aligned text column.
  auto row = [](double baseline, const std::string& key, const std::string& number, const std::string& text) {
    // Numbers end at 200 whatever their length: 512 starts at 185 and 10 at 190. The text follows
    // at 205, which leaves 200 to 205 open in each row.
    const double number_start = 200 - 5.0 * static_cast<double>(number.size());
    return std::vector<TextLine>{glyph_line(100, baseline, {{key}}),
                                 glyph_line(number_start, baseline, {{number}, {text, 5}})};
  };
  std::vector<TextLine> lines;
  for (const auto& r : {row(100, "chunk_size", "512", "tokens per passage"), row(114, "top_k", "10", "results"),
                        row(128, "overlap", "64", "tokens shared")})
    lines.insert(lines.end(), r.begin(), r.end());
  PageCells page = page_cells(glyph_page(lines));
  // Before the cut, number and text are one cell, since 5 points do not part them: three rows of
  // two cells.
  ASSERT_EQ(page.cells.size(), 6u);
  PageCells cut = split_at_channels(page);
  EXPECT_EQ(row_texts(cut), (std::vector<std::vector<std::string>>{{"chunk_size", "512", "tokens per passage"},
                                                                   {"top_k", "10", "results"},
                                                                   {"overlap", "64", "tokens shared"}}));
  // A cut piece keeps, in origin, the index its cell had in the page before the cut. The third
  // piece comes from the second cell of the first row.
  EXPECT_EQ(cut.cells[2].origin, page.rows[0][1]);

  // Two rows are no channel, and word spaces of prose do not line up into one.
  lines.resize(4);
  // Each row contributed two lines, so the four that remain are the first two rows.
  EXPECT_EQ(split_at_channels(page_cells(glyph_page(lines))).cells.size(), 4u);
  // The stretched gaps run from 155 to 160 in the first two lines but from 160 to 165 in the
  // third, so no strip is open through all three.
  PageCells prose = page_cells(glyph_page({glyph_line(100, 100, {{"Word spaces"}, {"stretched", 5}, {"apart"}}),
                                           glyph_line(100, 114, {{"do not line"}, {"up", 5}, {"in prose"}}),
                                           glyph_line(100, 128, {{"across three"}, {"rows", 5}})}));
  EXPECT_EQ(split_at_channels(prose).cells.size(), prose.cells.size());
}

}  // namespace
}  // namespace rag::pdf_inspector
