// Crafted pages that would make a re-scanning parser super-linear: the work per line must not
// grow with the lines before it.
#include "engines/pdf_inspector/markdown_writer.hpp"

#include "support/cpu_time_growth.hpp"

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

}  // namespace
}  // namespace rag
