// Crafted pages that would make a re-scanning parser super-linear: the work per line must not
// grow with the lines before it.
#include "engines/pdf_inspector/markdown_writer.hpp"
#include "ingestion/parser/content_list_builder.hpp"

#include "support/crafted_page.hpp"
#include "support/thread_cpu_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rag {
namespace {

using pdf_inspector::PageElement;
using pdf_inspector::PageSummary;

// One paragraph of many lines: each line is joined to the paragraph by its last characters.
TEST(ParserScaling, LongParagraphMarkdownGrowsLinearly) {
  const auto write_paragraph = [](std::size_t lines) {
    PageSummary page;
    for (std::size_t i = 0; i < lines; ++i)
      page.elements.push_back({PageElement::Kind::kLine, "第" + std::to_string(i) + "行 of one long para-", 10, 0});
    EXPECT_FALSE(pdf_inspector::write_markdown({page}).empty());
  };
  EXPECT_LT(test::cpu_time_growth(write_paragraph, 6'000), test::kNearLinearGrowth);
}

// One page of many lines: each item finds its line among those near its height, not by
// looking at every line made before it.
TEST(ParserScaling, LinesOfATallPageGroupInNearLinearTime) {
  const auto group_page = [](std::size_t lines) {
    const ContentList blocks =
        build_content_list(test::tall_page_items(lines), {{1, {612, test::tall_page_height(lines)}}});
    EXPECT_EQ(blocks.size(), 1u);
  };
  EXPECT_LT(test::cpu_time_growth(group_page, 6'000), test::kNearLinearGrowth);
}

}  // namespace
}  // namespace rag
