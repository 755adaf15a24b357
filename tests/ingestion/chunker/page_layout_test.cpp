/*
 * Checks the two steps that turn parsed layout blocks into typed elements: rendering blocks to
 * Markdown page by page, and splitting a page's Markdown into paragraphs, tables, headings, images
 * and formulas. Small helpers reduce the results to pairs, so each expectation shows the whole
 * output in order. The steps are tested separately; no rendered page is passed on to the splitter.
 */
#include "ingestion/chunker/page_elements.hpp"
#include "ingestion/chunker/page_renderer.hpp"

#include "base/py_json.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

std::vector<std::pair<std::int64_t, std::string>> pages_of(const char* json) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const PageText& page : render_pages(pyjson::loads(json).as_array()))
    out.emplace_back(page.page_idx, page.markdown);
  return out;
}

using Pages = std::vector<std::pair<std::int64_t, std::string>>;

TEST(PageRenderer, PageKeysAndOrder) {
  // In a nested list the outer position is the page number. Blocks are trimmed and joined by a
  // blank line.
  EXPECT_EQ(pages_of(R"([[{"type":"text","text":"a"}],[{"type":"text","text":"b"},{"type":"text","text":" c "}]])"),
            (Pages{{0, "a"}, {1, "b\n\nc"}}));
  // In a flat list without page_idx, each block's position serves as its page.
  EXPECT_EQ(pages_of(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), (Pages{{0, "a"}, {1, "b"}}));
  // Pages come out sorted by number, while blocks within a page keep their input order. The block
  // with a null page_idx is at position 2 and lands on page 2.
  EXPECT_EQ(pages_of(R"([{"text":"late","page_idx":5},{"text":"early","page_idx":2},{"text":"x","page_idx":null},
                        {"text":"five","page_idx":5}])"),
            (Pages{{2, "early\n\nx"}, {5, "late\n\nfive"}}));
  // A page whose blocks all yield nothing is left out entirely, not returned as an empty string.
  EXPECT_EQ(pages_of(R"([{"type":"page_header","text":"h"},{"type":"footer","text":"f"},{"type":"text","text":"  "},
                        {"type":"text"},{"type":"text","text":null}, 7, "s", {"type":"page_number","text":"3"}])"),
            Pages{});
  // Items of no use are skipped, but a page number or text of the wrong type is an error.
  EXPECT_THROW(pages_of(R"([{"text":"a","page_idx":"1"}])"), std::runtime_error);
  EXPECT_THROW(pages_of(R"([{"text":["a"]}])"), std::runtime_error);
}

TEST(PageRenderer, BlocksLoseTheCleanersLineNoise) {
  EXPECT_EQ(pages_of(R"([{"type":"text","text":"本文来源于中国知网 www.cnki.net","page_idx":0},
      {"type":"text","text":"Deep\ue000 models\u0007 learn.\n© The Author(s) 2023\nSubmit your article to this journal",
       "page_idx":0},
      {"type":"title","text":"doi: 10.1000/xyz.1","page_idx":1},
      {"type":"table","text":"a | b\nx·x·x·x·x·x·x·x·x·x·x·x","page_idx":1}])"),
            (Pages{{0, "Deep models learn."}, {1, "| a | b |"}}));
}

TEST(PageRenderer, BlockMarkdown) {
  // A usable text_level wins. A text_level of 0 falls back to level, here 4, and a level of 7, a
  // fractional type such as 1.0 or no level at all gives two hashes. Table rows lose their outer
  // pipes and are wrapped again, so "||a | b||" becomes "| a | b |", and blank rows are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"title","text":" Intro ","text_level":1})", "# Intro"},
      {R"({"type":"heading","text":"T","text_level":0,"level":4})", "#### T"},
      {R"({"type":"title","text":"T","level":7})", "## T"},
      {R"({"type":"title","text":"T","text_level":1.0})", "## T"},
      {R"({"type":"title","text":"T"})", "## T"},
      {R"({"type":"table","text":"||a | b||\n\n  c  \n|"})", "| a | b |\n| c |\n|  |"},
      {R"({"type":"chart","text":"x"})", "| x |"},
      {R"({"type":"text","text":"\u3000body\n"})", "body"},
      {R"({"type":"title","text":"  "})", ""},
  };
  for (const auto& [json, expected] : cases)
    EXPECT_EQ(block_markdown(pyjson::loads(json).as_object()), expected) << json;
}

// Leaves out the heading level, which the last checks below read from the elements themselves.
std::vector<std::pair<ElementKind, std::string>> elements_of(const std::string& page) {
  std::vector<std::pair<ElementKind, std::string>> out;
  for (const PageElement& e : split_elements(page)) out.emplace_back(e.kind, e.text);
  return out;
}

using K = ElementKind;
using Elements = std::vector<std::pair<ElementKind, std::string>>;

TEST(PageElements, SplitsPagesIntoElements) {
  // The blank line splits the rows into two tables. Headings lose their hashes and trailing
  // spaces, while rows keep their indentation.
  EXPECT_EQ(elements_of("intro\nline two\n| a | b |\n  | c | d |  \n\n| e |\n## Title  \n![x](y.png)\ntail"),
            (Elements{{K::kPara, "intro\nline two"},
                      {K::kTable, "| a | b |\n  | c | d |  "},
                      {K::kTable, "| e |"},
                      {K::kHeading, "Title"},
                      {K::kImage, "![x](y.png)"},
                      {K::kPara, "tail"}}));
  // A line that starts with $$ and ends with | is a formula; "$$ a $$" is closed on its line.
  EXPECT_EQ(elements_of("$$ a | b |\n$$ a $$ |\npara"),
            (Elements{{K::kFormula, "$$ a | b |\n$$ a $$ |"}, {K::kPara, "para"}}));
  // An open $$ swallows blank lines and headings up to the next line holding $$.
  EXPECT_EQ(elements_of("before\n  $$\nx\n\n# H\n| r |\n$$ end\nafter"),
            (Elements{{K::kPara, "before"}, {K::kFormula, "  $$\nx\n\n# H\n| r |\n$$ end"}, {K::kPara, "after"}}));
  // Without a closing $$ the formula runs to the end of the page, blank lines included.
  EXPECT_EQ(elements_of("$$\nunterminated\n\nstill"), (Elements{{K::kFormula, "$$\nunterminated\n\nstill"}}));
  // Six hashes are the deepest heading; a line with seven is ordinary text.
  const std::vector<PageElement> heading = split_elements("###### Six\n####### seven");
  ASSERT_EQ(heading.size(), 2u);
  EXPECT_EQ(heading[0].level, 6);
  EXPECT_EQ(heading[1].kind, K::kPara);
}

}  // namespace
}  // namespace rag
