/*
 * Pins down the signals the parser router later reads, without opening a PDF. One group feeds
 * literal strings to script_bad_ratio and fixes which code points count as unexpected, with code
 * points and not bytes as the unit. The other fills a PdfResult by hand and checks how
 * probe_from_result turns it into a ProbeReport, including absent fields and a page count of zero.
 */
#include "ingestion/parser/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag {
namespace {

using pdf_inspector::PdfResult;
using pdf_inspector::TextItem;

TEST(ScriptBadRatio, CountsUnexpectedCodePoints) {
  struct Case {
    std::string text;
    double ratio;
  } cases[] = {
      {"", 0.0},
      {"Plain ASCII text.", 0.0},
      {"中文论文，标点「」（）。", 0.0},
      {"caf\u00e9 \u2013 \u201cquoted\u201d \u2026 \u00a0", 0.0},
      {"ab\ncd", 0.2},            // line feed is unexpected
      {"a\tb\r", 2.0 / 4},        // tab and carriage return too
      {"\u03b1\u03b2", 1.0},      // Greek
      {"\ufffd\ufffdab", 0.5},    // replacement character above the fullwidth range
      {"\ue000x", 0.5},           // private use
      {"\U00020000\u4e00", 0.5},  // CJK extension B is unexpected, the base block expected
      {"\U0001F600abc", 0.25},    // emoji counts as one code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(script_bad_ratio(c.text), c.ratio);
  }
}

TEST(ScriptBadRatio, ManyShortLinesCountAsGarbage) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "12345678\n";  // 1 break in 9 characters
  // 50 line feeds among 450 code points give about 0.111; the digits add nothing.
  EXPECT_GT(script_bad_ratio(text), SCRIPT_GARBAGE_RATIO);
}

TEST(ProbeFromResult, FillsEverySignal) {
  PdfResult result;
  // Five code points but nine UTF-8 bytes: md_len must be 5, and the single line feed makes the
  // bad ratio 1/5.
  result.markdown = "中文\nab";
  result.page_count = 4;
  result.pdf_type = "mixed";
  result.has_encoding_issues = true;
  result.pages_needing_ocr = std::vector<int>{3};
  result.pages_with_tables = std::vector<int>{1, 2};
  std::vector<TextItem> items(3);
  items[0].item_type = "image";
  items[2].item_type = "image";
  items[1].text = "x";

  ProbeReport probe = probe_from_result(result, &items);
  EXPECT_EQ(probe.pdf_type, "mixed");
  EXPECT_TRUE(probe.has_encoding_issues);
  EXPECT_EQ(probe.pages_needing_ocr, std::vector<int>{3});
  EXPECT_EQ(probe.md_len, 5);
  EXPECT_DOUBLE_EQ(probe.script_bad_ratio, 0.2);
  EXPECT_DOUBLE_EQ(probe.table_page_ratio, 0.5);
  EXPECT_EQ(probe.image_count, 2);
  // Without the item list no images can be counted, so the same result reports 0.
  EXPECT_EQ(probe_from_result(result).image_count, 0);
}

TEST(ProbeFromResult, NullFieldsAndZeroPages) {
  PdfResult result;
  result.page_count = 0;
  result.pages_with_tables = std::vector<int>{1, 2};
  ProbeReport probe = probe_from_result(result);
  EXPECT_EQ(probe.md_len, 0);
  EXPECT_EQ(probe.script_bad_ratio, 0.0);
  EXPECT_TRUE(probe.pages_needing_ocr.empty());
  // Two table pages over a page count of 0 must give 2.0, as if divided by 1, and not infinity.
  EXPECT_DOUBLE_EQ(probe.table_page_ratio, 2.0);
  result.pages_with_tables.reset();
  EXPECT_EQ(probe_from_result(result).table_page_ratio, 0.0);
}

}  // namespace
}  // namespace rag
