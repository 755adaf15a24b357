/*
 * Feeds hand-placed text items to the content list builder and checks the blocks that come out.
 * Items on a page are grouped into lines, split into columns when there are enough of them,
 * cleared of headers, footers and page numbers, then joined into paragraphs, tables, captions or
 * titles. Coordinates are in points with y growing upwards, and a page without a known size is
 * taken as 612 x 792. Most positions are chosen to sit close to one threshold, so moving an item
 * can change which rule a test covers.
 */
#include "ingestion/parser/content_list_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag {
namespace {

using pdf_inspector::TextItem;

// `y` is the bottom of the item and its top is y + size, since the height is set to the font size.
// Pages count from 1 here, while page_idx in the blocks counts from 0.
TextItem item(const std::string& text, double x, double y, double width, double size = 10, int page = 1,
              bool bold = false) {
  TextItem t;
  t.text = text;
  t.x = x;
  t.y = y;
  t.width = width;
  t.height = size;
  t.font_size = size;
  t.page = page;
  t.is_bold = bold;
  return t;
}

// Puts type and text into one string per block, so a single comparison covers order, grouping and
// kind. Levels and boxes are left out and need their own checks.
std::vector<std::string> texts(const ContentList& blocks) {
  std::vector<std::string> out;
  for (const ContentBlock& b : blocks) out.push_back(b.type + ":" + b.text);
  return out;
}

// Left column lines at y = 700, 680, ...; right column lines 5 points lower.
std::vector<TextItem> two_columns(int left, int right) {
  std::vector<TextItem> items;
  items.reserve(left + right);
  for (int i = 0; i < left; ++i) items.push_back(item("L" + std::to_string(i), 50, 700 - 20.0 * i, 200));
  for (int i = 0; i < right; ++i) items.push_back(item("R" + std::to_string(i), 350, 695 - 20.0 * i, 200));
  return items;
}

TEST(BuildContentList, EmptyItemsGiveNoBlocks) { EXPECT_TRUE(build_content_list({}, {}).empty()); }

// Six and five lines make 11 items, one short of the 12 that the next test splits. R0 has its top
// at 705, above the bottom of L0 at 700, so it starts a paragraph; L1 has its top at 690, 5 points
// below R0, so it joins.
TEST(BuildContentList, ElevenItemsAreNeverSplitIntoColumns) {
  ContentList blocks = build_content_list(two_columns(6, 5), {});
  // One column: lines interleave, and a line that starts above the previous one's bottom
  // starts a new paragraph.
  EXPECT_EQ(texts(blocks), (std::vector<std::string>{"text:L0", "text:R0\nL1", "text:R1\nL2", "text:R2\nL3",
                                                     "text:R3\nL4", "text:R4\nL5"}));
}

// Within a column, lines are 20 points apart and 10 high. The gap of 10 is under the paragraph
// limit of 1.7 x 10 = 17, so each column becomes one block.
TEST(BuildContentList, TwoColumnsReadLeftThenRight) {
  ContentList blocks = build_content_list(two_columns(6, 6), {});
  EXPECT_EQ(texts(blocks), (std::vector<std::string>{"text:L0\nL1\nL2\nL3\nL4\nL5", "text:R0\nR1\nR2\nR3\nR4\nR5"}));
}

TEST(BuildContentList, SpanningTitleLandsInTheColumnOfItsCentre) {
  std::vector<TextItem> items = two_columns(6, 6);
  // The title runs from 100 to 500, so its centre is 300, in the gutter between 250 and 350. It is
  // expected after the left column and before R0, which means it went to the right column and is
  // read first there.
  items.push_back(item("A Title Across Both Columns", 100, 740, 400, 20));
  ContentList blocks = build_content_list(items, {});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "L0\nL1\nL2\nL3\nL4\nL5");
  EXPECT_EQ(blocks[1].type, "title");
  EXPECT_EQ(blocks[1].text_level, 1);
  EXPECT_EQ(blocks[2].text, "R0\nR1\nR2\nR3\nR4\nR5");
}

// A bare number or a word made only of roman numeral letters is dropped from the band even on one
// page. Other short text must recur on three pages before it counts as a running header, and the
// 69-character line is over the length limit, so it stays despite recurring.
TEST(BuildContentList, EdgeNoise) {
  struct Case {
    const char* name;
    std::string band_text;
    std::vector<int> pages;
    bool kept;
  } cases[] = {
      {"page_number_on_one_page", "12", {1}, false},
      {"roman_page_number", "iv", {1}, false},
      {"word_of_roman_letters", "civil", {1}, false},
      {"number_between_hyphens_once", "- 3 -", {1}, true},
      {"number_between_hyphens_on_three_pages", "- 3 -", {1, 2, 3}, false},
      {"header_on_two_pages", "Journal of Things, Vol. 12", {1, 2}, true},
      {"header_on_three_pages", "Journal of Things, Vol. 12", {1, 2, 3}, false},
      {"header_over_sixty_chars",
       "Journal of Things and Other Stuff Worth Reading About, Vol. 12 (2024)",
       {1, 2, 3},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextItem> items;
    for (int page : c.pages) {
      // Bottom 760 and size 9 put this line near the top of the default page, while the body at
      // 400 is far from both bands and too far below to join its paragraph.
      items.push_back(item(c.band_text, 72, 760, 150, 9, page));
      items.push_back(item("Body text of the page", 72, 400, 150, 10, page));
    }
    int band_blocks = 0;
    for (const ContentBlock& b : build_content_list(items, {})) band_blocks += b.text == c.band_text;
    // A kept line must show up once for each page it was placed on, so losing it on just one page
    // fails too.
    EXPECT_EQ(band_blocks, c.kept ? static_cast<int>(c.pages.size()) : 0);
  }
}

// On a 525.2-point page the header band begins at 488.436 points, which the product of the height
// and the band share overshoots by a rounding error; the footer band ends at 36.764 points.
TEST(BuildContentList, LineOnTheBandEdgeIsInTheBand) {
  const PageDims dims{{1, {400.0, 525.2}}};
  struct Case {
    const char* name;
    double y;  // bottom of the page-number line
  } cases[] = {
      {"top_touches_the_header_band", 478.436},  // top 488.436
      {"bottom_touches_the_footer_band", 36.764},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lone "7" is dropped only if the band test catches it; otherwise it would appear as a block
    // of its own. The body line at 250 lies between the bands.
    const std::vector<TextItem> items = {item("7", 200, c.y, 5), item("Body text", 72, 250, 60)};
    EXPECT_EQ(texts(build_content_list(items, dims)), (std::vector<std::string>{"text:Body text"}));
  }
}

TEST(BuildContentList, RunningHeaderSignatureIgnoresDigits) {
  std::vector<TextItem> items;
  for (int page = 1; page <= 4; ++page) {
    // If digits counted, the page 4 header would be unique and survive. Without them, "Vol. 12"
    // and "Vol. 13" share one signature seen on four pages, so all four are dropped.
    std::string header = page < 4 ? "Journal of Things, Vol. 12" : "Journal of Things, Vol. 13";
    items.push_back(item(header, 72, 30, 150, 9, page));  // bottom band
    items.push_back(item("Body", 72, 400, 30, 10, page));
  }
  for (const ContentBlock& b : build_content_list(items, {})) EXPECT_EQ(b.text, "Body");
}

// The second row starts its cells at 101, 203 and 420 against 100, 200 and 300. Two near matches
// are enough although the third is 120 points off. The row at 300 also has three cells, but no
// aligned neighbour, so it becomes plain text.
TEST(BuildContentList, AlignedRowsFormATable) {
  std::vector<TextItem> items = {
      item("Name", 100, 500, 30),   item("Size", 200, 500, 30), item("Pages", 300, 500, 30),
      item("alpha", 101, 485, 30),  item("12", 203, 485, 24),   item("7", 420, 485, 10),
      item("Single", 400, 300, 30), item("row", 450, 300, 30),  item("only", 500, 300, 30),
  };
  EXPECT_EQ(texts(build_content_list(items, {})),
            (std::vector<std::string>{"table:Name | Size | Pages\nalpha | 12 | 7", "text:Single row only"}));
}

// Sizes are judged against the body size of 10. A ratio of 1.5 gives level 1 and 1.16 gives level
// 2, while bold text qualifies from 1.06 inclusive, unless it is as long as the 100-character
// line. Caption wording wins over size: "Figure 3" at twice the body size is still a caption.
TEST(BuildContentList, ClassifiesCaptionsAndHeadings) {
  const std::string body(100, 'x');
  const std::string bold80(80, 'b');
  struct Case {
    const char* name;
    TextItem line;
    std::string type;
    int level;
  } cases[] = {
      {"large_caption_stays_caption", item("Figure 3. Results", 72, 600, 120, 20), "caption", 0},
      {"chinese_figure", item("图 1 实验结果", 72, 600, 80), "caption", 0},
      {"fullwidth_digit_table", item("表２", 72, 600, 20), "caption", 0},
      {"lowercase_fig", item("fig.2 shows", 72, 600, 80), "caption", 0},
      {"heading_level_1", item("Introduction", 72, 600, 80, 15), "title", 1},
      {"heading_level_2", item("Methods", 72, 600, 80, 11.6), "title", 2},
      {"bold_body_size_is_text", item(bold80, 72, 600, 400, 10, 1, true), "text", 0},
      {"bold_above_1_06_is_heading", item(bold80, 72, 600, 400, 10.7, 1, true), "title", 2},
      {"bold_at_exactly_1_06_is_heading", item(bold80, 72, 600, 400, 10.6, 1, true), "title", 2},
      {"bold_large_but_long_is_text", item(body, 72, 600, 400, 10.7, 1, true), "text", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextItem> items = {c.line, item(body, 72, 300, 400)};
    ContentList blocks = build_content_list(items, {});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].type, c.type);
    // text_level is optional, so value_or(0) lets captions and plain text leave it unset.
    EXPECT_EQ(blocks[0].text_level.value_or(0), c.level);
  }
}

// "Hello" ends at 97 and "World" starts at 102, a gap of 5. "co-" and "operate" are also 5 apart,
// so only the hyphen keeps the space out.
TEST(BuildContentList, LineTextSpacingAndParagraphGaps) {
  std::vector<TextItem> items = {
      item("Hello", 72, 700, 25),     item("World", 102, 700, 25),   // gap 5 > 3: space
      item("co-", 72, 688, 15),       item("operate", 92, 688, 35),  // after a hyphen: no space
      item("tight", 72, 676, 22),     item("ly", 95, 676, 8),        // gap 1: no space
      item("far below", 72, 600, 40),                                // gap > 1.7 x size: new paragraph
  };
  EXPECT_EQ(texts(build_content_list(items, {})),
            (std::vector<std::string>{"text:Hello World\nco-operate\ntightly", "text:far below"}));
}

// Boxes are in thousandths of the page, measured from its top left: x is 61.2 / 612 = 100 and y is
// (792 - 396) / 792 = 500. An item of no height still gets a box one unit high.
TEST(BuildContentList, NormalisesBoxesAgainstPageSize) {
  TextItem flat = item("flat", 61.2, 396, 61.2, 10);
  flat.height = 0;
  ContentList blocks = build_content_list({flat}, {});  // no size known: 612 x 792
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(*blocks[0].bbox, (std::array<double, 4>{100.0, 500.0, 200.0, 501.0}));
  EXPECT_EQ(blocks[0].page_idx, 0);

  TextItem beyond = item("beyond", -10, 190, 20, 10, 3);
  blocks = build_content_list({beyond}, {{3, {100.0, 200.0}}});
  ASSERT_EQ(blocks.size(), 1u);
  // Coordinates outside the page are not clamped: x = -10 on a width of 100 gives -100. The top at
  // 190 + 10 = 200 is the page edge, hence 0.
  EXPECT_EQ(*blocks[0].bbox, (std::array<double, 4>{-100.0, 0.0, 100.0, 50.0}));
  EXPECT_EQ(blocks[0].page_idx, 2);
}

TEST(BuildContentList, PagesInAscendingOrder) {
  std::vector<TextItem> items = {item("second", 72, 400, 40, 10, 2), item("first", 72, 400, 40, 10, 1)};
  EXPECT_EQ(texts(build_content_list(items, {})), (std::vector<std::string>{"text:first", "text:second"}));
}

// A page of zero width or height is measured like a page without a known size; the other
// pages keep their own sizes.
TEST(BuildContentList, ZeroSizedPageIsMeasuredAsUnknownSize) {
  const std::vector<TextItem> items = {item("first", 61.2, 396, 61.2, 10, 1), item("second", 50, 90, 50, 10, 2)};
  const ContentList expected = build_content_list(items, {{2, {100.0, 200.0}}});
  // One zero side is enough to replace both sides with the default size. Page 1 then has its top
  // at (792 - 406) / 792 = 487.37, and page 2 is still measured by 100 x 200.
  for (const auto& [width, height] : {std::pair{0.0, 792.0}, std::pair{612.0, 0.0}, std::pair{0.0, 0.0}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const ContentList blocks = build_content_list(items, {{1, {width, height}}, {2, {100.0, 200.0}}});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(*blocks[0].bbox, *expected[0].bbox);
    EXPECT_EQ(*blocks[0].bbox, (std::array<double, 4>{100.0, 487.37, 200.0, 500.0}));
    EXPECT_EQ(*blocks[1].bbox, (std::array<double, 4>{500.0, 500.0, 1000.0, 550.0}));
  }
}

}  // namespace
}  // namespace rag
