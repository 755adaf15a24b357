// The local parse of PDFs made by real typesetting systems (XeLaTeX, LibreOffice): the small
// files and their sources are in tests/fixtures/typeset.
#include "ingestion/parser/pdf_inspector_parser.hpp"

#include "base/utf8.hpp"
#include "ingestion/parser/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace rag {
namespace {

std::string fixture(const std::string& name) { return std::string(RAG_TEST_FIXTURES) + "/typeset/" + name; }

struct Parsed {
  ProbeReport probe;
  LocalExtract extract;
  ContentList blocks;
  pdf_inspector::PdfResult result;
};

Parsed parse(const std::string& name) {
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(fixture(name));
  ContentList blocks = extract.build_content_list();
  return {probe, extract, std::move(blocks), pdf_inspector::process_pdf(fixture(name))};
}

std::vector<std::string> texts_of(const ContentList& blocks, const std::string& type) {
  std::vector<std::string> out;
  for (const ContentBlock& b : blocks)
    if (b.type == type) out.push_back(b.text);
  return out;
}

bool holds_line(const std::string& table, const std::string& row) {
  return ("\n" + table + "\n").find("\n" + row + "\n") != std::string::npos;
}

TEST(TypesetPdf, TablesComeFromRulesAndAlignedColumnsOnly) {
  struct Case {
    const char* file;
    std::vector<int> pages_with_tables;
    std::vector<std::string> rows;  // one row of each table block, in order
    std::string prose;              // a line of prose with inline code, which stays text
  } cases[] = {
      {"tables.pdf",
       {1},
       {"Baseline | 12537.64 | 84.95 | 120", "Thesis | C | 310", "Journals | 12537.64 | 812.5 | 0.42"},
       "Your work should use standard LATEX sectioning commands: section, subsection and so on."},
      {"zh_table.pdf",
       {1},
       {"验证集 | 150 | 1260"},
       "模板中关于表格的宏包有三个：booktabs、array 和 longtable，命令有一个 tabular。全文用"},
      {"word_tables.pdf",
       {1},
       {"chunk_size | 512 | tokens per passage", "chunk_size | 512 | tokens per passage"},
       "The same options with rules around the header only."},
      {"prose_two_column.pdf", {}, {}, "Your work should use standard LATEX sectioning com-"},
      {"mostly_prose.pdf",
       {4},
       {"overlap | 64 | tokens shared"},
       "The option chunk_size sets the length of a passage, and the option top_k the number of results"},
      // Numbered and aligned equations, a matrix and cases, code listings, an algorithm, a list
      // with wide labels, and three plots (page 2) are set like tables and are none.
      {"stem_material.pdf",
       {1},
       {"chunk_size | 512 | tokens per passage"},
       "Each model is fitted by least squares, and the fitted curves are compared with the data."},
      // Equations whose numbers stand at the gutter beside a real table, a plot beside prose.
      {"stem_two_column.pdf", {1}, {"Journals | 120 | 1450 | 310"}, "Each line of running text holds words of several"},
      // A session's input and output in Computer Modern typewriter (upright and slanted), with
      // the gaps of aligned code and of printed values, beside a real table.
      {"r_session.pdf",
       {1},
       {"chunk_size | 512 | tokens per passage"},
       "> USIncExp2 <- cbind(USIncExp2, diff(USIncExp2), coint.res)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p = parse(c.file);
    EXPECT_EQ(p.result.pages_with_tables, c.pages_with_tables);
    std::vector<std::string> tables = texts_of(p.blocks, "table");
    ASSERT_EQ(tables.size(), c.rows.size());
    for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_TRUE(holds_line(tables[i], c.rows[i])) << tables[i];
    std::vector<std::string> prose = texts_of(p.blocks, "text");
    EXPECT_TRUE(std::any_of(prose.begin(), prose.end(), [&](const std::string& t) { return holds_line(t, c.prose); }));
  }
}

TEST(TypesetPdf, ItemsRunAcrossFontsScriptsAndCitations) {
  std::vector<pdf_inspector::TextItem> items =
      pdf_inspector::extract_text_with_positions(fixture("prose_two_column.pdf"));
  auto item_with = [&](const std::string& part) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& i) { return i.text->find(part) != std::string::npos; });
    return it == items.end() ? std::string() : *it->text;
  };
  // Inline code, a logo, a formula with a superscript and a subscript, and a citation, each in
  // the run of text around it.
  EXPECT_EQ(item_with("sectioning"), "Your work should use standard LATEX sectioning com-");
  EXPECT_EQ(item_with("subsection"), "mands: section, subsection and so on [1]. The");
  EXPECT_EQ(item_with("x2 + yi = 3"), "value x2 + yi = 3 holds for every row, and inline code");
  EXPECT_EQ(item_with("parse_with_probe"), "such as parse_with_probe stays in its line1. Each");
  const auto& sectioning = *std::find_if(items.begin(), items.end(),
                                         [](const auto& i) { return i.text->find("sectioning") != std::string::npos; });
  EXPECT_NEAR(sectioning.font_size, 9.96, 0.01);
  EXPECT_FALSE(sectioning.is_bold);

  std::vector<pdf_inspector::TextItem> cells = pdf_inspector::extract_text_with_positions(fixture("tables.pdf"));
  EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), [](const auto& i) { return i.text == "12537.64"; }));
  EXPECT_FALSE(std::any_of(cells.begin(), cells.end(), [](const auto& i) { return i.text == "12537"; }));
}

TEST(TypesetPdf, TwoColumnsReadLeftThenRightUnderTheirHeadings) {
  Parsed p = parse("prose_two_column.pdf");
  EXPECT_EQ(texts_of(p.blocks, "title"), (std::vector<std::string>{"1 Introduction", "2 Method", "References"}));
  EXPECT_TRUE(texts_of(p.blocks, "table").empty());
  // Every block of the left column comes before every block of the right one.
  auto right = std::find_if(p.blocks.begin(), p.blocks.end(), [](const ContentBlock& b) { return (*b.bbox)[0] > 500; });
  ASSERT_NE(right, p.blocks.end());
  EXPECT_TRUE(std::all_of(right, p.blocks.end(), [](const ContentBlock& b) { return (*b.bbox)[0] > 500; }));
  EXPECT_EQ(p.blocks.front().text, "1 Introduction");

  EXPECT_EQ(texts_of(parse("zh_table.pdf").blocks, "title"), std::vector<std::string>{"1 引言"});
}

TEST(TypesetPdf, TwoColumnsReadColumnByColumn) {
  struct Case {
    const char* file;
    int paragraphs;  // numbered from 1, in reading order
  } cases[] = {
      {"two_column_narrow_gutter.pdf", 24},      // LaTeX's default 10 pt gutter, a short last column
      {"two_column_short_last_column.pdf", 29},  // two of them in the second page's right column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text;
    for (const ContentBlock& b : parse(c.file).blocks) text += b.text + "\n";
    std::vector<int> order;
    for (std::size_t at = text.find("Paragraph "); at != std::string::npos; at = text.find("Paragraph ", at + 1))
      order.push_back(std::stoi(text.substr(at + 10)));
    std::vector<int> expected(static_cast<std::size_t>(c.paragraphs));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(order, expected);
  }
}

TEST(TypesetPdf, ContentsEntriesKeepTheirPageNumbers) {
  Parsed p = parse("contents.pdf");
  EXPECT_TRUE(texts_of(p.blocks, "table").empty());
  std::string first_page;
  for (const ContentBlock& b : p.blocks)
    if (b.page_idx == 0) first_page += b.text + "\n";
  for (const char* entry : {"1 Writing a Paper 2", "2 Citing 3", "3 Algorithms 4", "6 Packages 7"})
    EXPECT_TRUE(holds_line(first_page, entry)) << entry << " in\n" << first_page;
}

TEST(TypesetPdf, ProseWithATableOnOnePageInFourStaysLocal) {
  Parsed prose = parse("mostly_prose.pdf");
  EXPECT_DOUBLE_EQ(prose.probe.table_page_ratio, 0.25);
  RouteDecision local = route(prose.probe, true);
  EXPECT_TRUE(local.local());
  EXPECT_EQ(local.reason, "text_based 五信号全绿");

  // A document that is all tables still goes to OCR as table heavy.
  RouteDecision heavy = route(parse("tables.pdf").probe, true);
  EXPECT_EQ(heavy.backend, "ocr");
  EXPECT_EQ(heavy.reason, "表格重篇(100%)");
}

}  // namespace
}  // namespace rag
