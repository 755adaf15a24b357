/*
 * Converts whole documents through convert_document and compares either the exact Markdown or the
 * kind of the ConversionError it throws. Two parameterised suites run fixture files against
 * expected strings, and the formats that keep the same structure share one string, so they must
 * agree byte for byte. The remaining tests assemble a zip package or RTF text in memory, or change
 * one safety limit, to reach a behaviour the fixtures do not isolate. Failure checks go through
 * failure_of, which turns the exception into a comparable value.
 */
#include "engines/anydoc/anydoc.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

std::string fixture(const std::string& name) {
  return test::read_file(std::string(RAG_TEST_FIXTURES) + "/anydoc/" + name);
}

// Returns the kind of the ConversionError. When nothing is thrown it records a test failure and
// returns other, so the caller's comparison normally reports a mismatch too. Exceptions of another
// type are not caught here and fail the test through GoogleTest.
FailureKind failure_of(std::string_view bytes, std::optional<std::string_view> format = std::nullopt,
                       const SafetyLimits& limits = SafetyLimits{}) {
  try {
    convert_document(bytes, format, limits);
  } catch (const ConversionError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "conversion succeeded";
  return FailureKind::other;
}

const char* const kReport =
    "# 年度报告\n\n这是第一段中文文本,包含标点。\n\n## Results\n\nPlain English paragraph.\n\n"
    "| 名称 | 数量 |\n| --- | --- |\n| 苹果 | 12 |\n| 香蕉 | 7 |\n\n- 第一项\n- second item\n\n结束。\n";
// Formats that keep no heading styles or list marks in what the office suite writes.
const char* const kReportPlain =
    "年度报告\n\n这是第一段中文文本,包含标点。\n\nResults\n\nPlain English paragraph.\n\n"
    "| 名称 | 数量 |\n| --- | --- |\n| 苹果 | 12 |\n| 香蕉 | 7 |\n\n第一项\n\nsecond item\n\n结束。\n";
// Empty cells at the start, in the middle and at the end of rows; a numbered list holding a bulleted one.
const char* const kStructure =
    "前言\n\n| 甲 | 乙 |  |\n| --- | --- | --- |\n|  | 丙 | 丁 |\n| 戊 |  |  |\n\n"
    "1. 第一步\n1. 第二步\n  - 细节\n1. 第三步\n\n后记\n";
// Each sheet becomes a second-level heading with its name, and its first row becomes the table
// header.
const char* const kWorkbook =
    "## Sales\n\n| Item | Count | Price |\n| --- | --- | --- |\n| 苹果 | 12 | 3.5 |\n| Pear | 7 | 0.25 |\n\n"
    "## 第二页\n\n| 日期 | 备注 |\n| --- | --- |\n| 2024-01-01 | 新年 |\n";
const char* const kDeck = "## Slide 1: 第一张幻灯片\n\n欢迎使用\n\n## Slide 2: Second slide\n\nBullet text\n";
// A comma stays inside its cell, and a line break within a cell comes out as <br>, because a raw
// newline would end the Markdown table row.
const char* const kTable = "| 名称 | 说明 |\n| --- | --- |\n| 苹果 | 红色, 甜 |\n| 引号\"内\" | 多行<br>第二行 |\n";

struct DocumentCase {
  const char* file;
  const char* expected;
};

class RealDocuments : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(RealDocuments, ConvertToTheExpectedMarkdown) {
  std::string name = GetParam().file;
  std::optional<std::string_view> format;
  // The converter gets only bytes, so the file name matters here alone: CSV must be named by the
  // caller, while the other formats are passed without a hint.
  if (name.ends_with(".csv")) format = "csv";
  EXPECT_EQ(convert_document(fixture(name), format), GetParam().expected);
}

// Both CSV fixtures expect the same text although only "csv" is passed, so the character encoding
// has to be found from the bytes.
INSTANTIATE_TEST_SUITE_P(
    EveryExtension, RealDocuments,
    ::testing::Values(DocumentCase{"report.docx", kReport}, DocumentCase{"report.docm", kReport},
                      DocumentCase{"report.odt", kReport}, DocumentCase{"report.rtf", kReport},
                      DocumentCase{"report.doc", kReport}, DocumentCase{"structure.doc", kStructure},
                      DocumentCase{"structure.docx", kStructure}, DocumentCase{"report.epub", kReportPlain},
                      DocumentCase{"workbook.xlsx", kWorkbook}, DocumentCase{"workbook.xlsm", kWorkbook},
                      DocumentCase{"workbook.ods", kWorkbook}, DocumentCase{"workbook.xls", kWorkbook},
                      DocumentCase{"deck.pptx", kDeck}, DocumentCase{"deck.pptm", kDeck},
                      DocumentCase{"deck.ppsx", kDeck}, DocumentCase{"deck.ppsm", kDeck},
                      DocumentCase{"deck.potx.pot", kDeck}, DocumentCase{"deck.odp", kDeck},
                      DocumentCase{"deck.ppt", kDeck}, DocumentCase{"deck.pps", kDeck}, DocumentCase{"deck.pot", kDeck},
                      DocumentCase{"table_utf8.csv", kTable}, DocumentCase{"table_gb18030.csv", kTable}));

struct FailureCase {
  const char* file;
  FailureKind kind;
};

class BrokenDocuments : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BrokenDocuments, FailWithTheirKind) { EXPECT_EQ(failure_of(fixture(GetParam().file)), GetParam().kind); }

// These run under the default SafetyLimits, so bomb.docx must be stopped without any tightened
// limit.
INSTANTIATE_TEST_SUITE_P(EveryKind, BrokenDocuments,
                         ::testing::Values(FailureCase{"password.docx", FailureKind::encrypted},
                                           FailureCase{"password.xls", FailureKind::encrypted},
                                           FailureCase{"truncated.docx", FailureKind::damaged},
                                           FailureCase{"no_main_part.docx", FailureKind::missing_part},
                                           FailureCase{"bomb.docx", FailureKind::safety_limits},
                                           FailureCase{"pdf_renamed.docx", FailureKind::unsupported}));

TEST(Detection, BytesDecideTheFormatAndOnlyCsvIsNamed) {
  // A workbook under any name converts as a workbook; CSV bytes are read as CSV only when named so.
  EXPECT_EQ(convert_document(fixture("workbook.xlsx"), std::nullopt), kWorkbook);
  // The same bytes that convert when named as CSV are refused here, since plain text does not
  // identify itself as a table.
  EXPECT_EQ(failure_of(fixture("table_utf8.csv")), FailureKind::unsupported);
  // The upper-case name shows that the format hint is matched without regard to case.
  EXPECT_EQ(convert_document(fixture("table_utf8.csv"), "CSV"), kTable);
  // Empty input counts as damaged, whereas an intact zip holding no known document, as in the next
  // check, counts as unsupported.
  EXPECT_EQ(failure_of(""), FailureKind::damaged);
  EXPECT_EQ(failure_of(test::zip_bytes({{"notes.txt", "hello"}})), FailureKind::unsupported);
}

TEST(Detection, APackageOfPicturesWithoutTextIsAScan) {
  // Only the main part is replaced, by one with an empty body; the other parts stay, so the
  // package is still recognised as a document.
  auto entries = test::zip_entries(fixture("report.docx"));
  for (auto& [name, content] : entries) {
    if (name == "word/document.xml") {
      content =
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body/></w:document>";
    }
  }
  EXPECT_EQ(convert_document(test::zip_bytes(entries)), "");
  // Adding this one entry turns an empty result into a refusal. The content is just the eight-byte
  // PNG signature, so the picture need not be decodable.
  entries.emplace_back("word/media/image1.png", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(failure_of(test::zip_bytes(entries)), FailureKind::unsupported);
}

// Each SafetyLimits object changes one field and keeps the defaults elsewhere, so a failure can be
// traced to that field.
TEST(SafetyLimitsTest, EachLimitStopsTheConversion) {
  std::string docx = fixture("report.docx");
  SafetyLimits inflate;
  inflate.max_decompressed_bytes = 4096;
  SafetyLimits entries;
  entries.max_zip_entries = 3;
  SafetyLimits depth;
  // Text in a document part already sits five elements deep (document, body, p, r, t), so a depth
  // of 4 cannot hold even a plain paragraph.
  depth.max_xml_depth = 4;
  SafetyLimits size;
  size.max_xml_bytes = 1000;
  SafetyLimits time;
  // A negative budget is used up before work starts, so the result does not depend on the speed of
  // the machine.
  time.time_budget = std::chrono::milliseconds(-1);
  SafetyLimits cells;
  cells.max_cells = 5;
  SafetyLimits cell_memory;
  // Room for the bookkeeping of five cells and nothing more, while the workbook's first sheet
  // alone has nine.
  cell_memory.max_cell_memory_bytes = 5 * kCellBookkeepingBytes;
  SafetyLimits output;
  output.max_markdown_bytes = 100;
  for (const SafetyLimits& limits : {inflate, entries, depth, size, time, output}) {
    EXPECT_EQ(failure_of(docx, std::nullopt, limits), FailureKind::safety_limits);
  }
  // The cell limits are tried on the workbook: its sheets hold 9 and 4 cells, so a limit of 5 is
  // passed within the first one.
  for (const SafetyLimits& limits : {cells, cell_memory})
    EXPECT_EQ(failure_of(fixture("workbook.ods"), std::nullopt, limits), FailureKind::safety_limits);
}

TEST(SafetyLimitsTest, XmlEntitiesAreNeverExpanded) {
  // An internal-entity bomb and an external entity: the declarations are ignored, nothing is fetched.
  std::string document =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>&b;&x;ok</w:t></w:r></w:p></w:body></w:document>";
  // The smallest package that is recognised: a content type for the main part, a root relationship
  // that leads to it, and the part itself.
  std::string docx = test::zip_bytes(
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
       {"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml", document}});
  std::string markdown = convert_document(docx);
  // A passwd file normally contains "root:", so finding it would mean the external entity had been
  // read.
  EXPECT_EQ(markdown.find("root:"), std::string::npos);
  // Expanding &b; would give seven copies of the ten letters; one copy is enough to fail.
  EXPECT_EQ(markdown.find("aaaaaaaaaa"), std::string::npos);
  // The text after the two references must survive, so the document is converted and not refused.
  EXPECT_NE(markdown.find("ok"), std::string::npos);
}

TEST(Rtf, CodePagesUnicodeEscapesAndTables) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fcharset134 SimSun;}{\\f1\\fcharset0 Arial;}}{\\*\\generator x;}"
      "\\pard\\outlinelevel0\\f0 \\'d6\\'d0\\'ce\\'c4\\par"
      "\\pard\\uc1\\u25991?\\u-10179?\\u-8704?\\f1  caf\\'e9\\par"
      "\\trowd\\cellx100\\cellx200\\pard\\intbl A\\cell B\\cell\\row"
      "\\trowd\\cellx100\\cellx200\\pard\\intbl 1\\cell 2\\cell\\row\\pard after\\par}";
  EXPECT_EQ(convert_document(rtf),
            "# 中文\n\n文\U0001F600 caf\u00E9\n\n| A | B |\n| --- | --- |\n| 1 | 2 |\n\nafter\n");
}

}  // namespace
}  // namespace rag::anydoc
