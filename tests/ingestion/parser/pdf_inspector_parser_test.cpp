/*
 * Runs PdfInspectorParser over generated PDF files and checks the probe, the route chosen from it
 * and the extracted content blocks. The parser first reads the file's structure, then calls its
 * engine; if the engine throws, it rewrites the file into the temporary directory and tries once
 * more on that copy. Most tests use the default engine, while those about the order of these steps
 * pass a ScriptedEngine that records the paths it gets. ParseFixture redirects TMPDIR so that
 * tests can see whether the copy was removed.
 */
#include "ingestion/parser/pdf_inspector_parser.hpp"

#include "ingestion/parser/parser_error.hpp"
#include "ingestion/parser/route.hpp"
#include "support/error_code_print.hpp"
#include "support/paper_fixtures.hpp"
#include "support/pdf_encrypt.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

namespace rag {
namespace {

using pdf_inspector::PdfAnalysis;
using test::TempDir;

// An engine whose answers the test decides; it records the paths it was called with.
class ScriptedEngine : public LocalPdfEngine {
 public:
  explicit ScriptedEngine(std::function<PdfAnalysis(const std::string&)> answer) : answer_(std::move(answer)) {}
  PdfAnalysis analyze(const std::string& path) const override {
    // Recorded before the answer runs, so a call that throws is counted as well.
    paths.push_back(path);
    return answer_(path);
  }
  // Mutable because analyze is const in the interface, yet has to log its calls.
  mutable std::vector<std::string> paths;

 private:
  std::function<PdfAnalysis(const std::string&)> answer_;
};

// Parsing with the system's temporary directory pointed into the test's own directory.
struct ParseFixture {
  TempDir dir;
  TempDir tmp;
  // Declared after tmp because its initializer reads tmp.path(). Members are destroyed in reverse
  // order, so the override also goes before the directory it names. The environment belongs to the
  // whole process, so tests that use this fixture must not run side by side in threads.
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};

  std::string write(const std::string& name, const std::vector<test::PdfPage>& pages) const {
    return dir.write(name, test::write_pdf(pages)).string();
  }
  // True when the rewritten copy used for a retry is gone, or was never made.
  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp.path()); }
};

// The pointers lead into the given list, so it must outlive the result; do not pass a temporary
// and keep what comes back.
std::vector<const ContentBlock*> of_type(const ContentList& blocks, const std::string& type) {
  std::vector<const ContentBlock*> out;
  for (const ContentBlock& b : blocks)
    if (b.type == type) out.push_back(&b);
  return out;
}

TEST(PdfInspectorParser, EnglishTwoColumnPaper) {
  ParseFixture f;
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(f.write("en.pdf", test::english_two_column_paper(3)));
  // The second argument tells whether an OCR route is configured. A readable paper takes the text
  // route without one.
  EXPECT_EQ(route(probe, false).reason, "text_based 五信号全绿");
  EXPECT_EQ(extract.page_count, 3);
  // page_dims is keyed by page number from 1, while page_idx in the blocks counts from 0.
  EXPECT_EQ(extract.page_dims.at(3), (std::pair<double, double>{612, 792}));

  ContentList blocks = extract.build_content_list();
  // Running headers and bare page numbers are on the pages but must not reach the content list.
  for (const ContentBlock& b : blocks) {
    EXPECT_EQ(b.text.find("Journal of Things"), std::string::npos);
    EXPECT_NE(b.text, std::to_string(b.page_idx + 1));
  }
  // Page 1 in column order; the spanning title's centre lies right of the split, so it opens
  // the right column.
  std::vector<std::string> first_page;
  for (const ContentBlock& b : blocks)
    if (b.page_idx == 0) first_page.push_back(b.type + ":" + b.text.substr(0, b.text.find('\n')));
  EXPECT_EQ(first_page, (std::vector<std::string>{"title:1 Section 1", "text:We measure how column order matters",
                                                  "title:Layout Aware Parsing of Scholarly Papers", "title:1.1 Details",
                                                  "text:Layout aware grouping helps long papers"}));
  std::vector<const ContentBlock*> titles = of_type(blocks, "title");
  // One paper title plus a section and a subsection heading on each of three pages: 1 + 3 * 2 = 7.
  ASSERT_EQ(titles.size(), 7u);
  // The paper title is second in reading order but still has level 1, so the level does not come
  // from position in the list.
  EXPECT_EQ(titles[1]->text_level, 1);
  EXPECT_EQ(titles[0]->text_level, 2);
  EXPECT_EQ(titles[6]->text, "3.1 Details");
  EXPECT_EQ(titles[6]->page_idx, 2);
  // Block boxes are scaled to a 1000-unit page: a left edge at 320 on a page 612 wide becomes
  // about 522.88.
  EXPECT_NEAR((*titles[6]->bbox)[0], 320.0 / 612 * 1000, 0.01);
  EXPECT_TRUE(f.tmp_is_empty());
}

TEST(PdfInspectorParser, ChinesePaperIsTextBasedWithCaptionsAndTable) {
  ParseFixture f;
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(f.write("cn.pdf", test::chinese_paper()));
  // Having OCR at hand does not draw a readable document away from the text route.
  EXPECT_EQ(route(probe, true).reason, "text_based 五信号全绿");
  ContentList blocks = extract.build_content_list();
  std::vector<const ContentBlock*> captions = of_type(blocks, "caption");
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(captions[0]->text, "图 1 实验结果");
  // The caption number here is a full-width digit, which has to be recognised as a caption and
  // kept as it is in the text.
  EXPECT_EQ(captions[1]->text, "表２ 数据集统计");
  std::vector<const ContentBlock*> tables = of_type(blocks, "table");
  ASSERT_EQ(tables.size(), 1u);
  // In a content block, cells are joined by a spaced bar and rows by a newline, without the
  // separator line that Markdown tables have.
  EXPECT_EQ(tables[0]->text, "数据集 | 论文数 | 页数\n训练集 | 1200 | 9800\n测试集 | 300 | 2500");
  std::vector<const ContentBlock*> titles = of_type(blocks, "title");
  ASSERT_GE(titles.size(), 3u);
  EXPECT_EQ(titles[0]->text, "基于版面分析的论文解析方法");
  EXPECT_EQ(titles[0]->text_level, 1);
  EXPECT_EQ(titles[1]->text, "一、引言");
}

TEST(PdfInspectorParser, ScannedPageRoutesToOcrOrIsBlocked) {
  ParseFixture f;
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(f.write("scan.pdf", test::scanned_page()));
  EXPECT_EQ(probe.image_count, 1);
  EXPECT_EQ(route(probe, true).reason, "type=scanned(无文本层,OCR 强项)");
  // The same probe without OCR is blocked rather than sent down a route that would yield nothing:
  // the block list below is empty.
  RouteDecision blocked = route(probe, false);
  EXPECT_TRUE(blocked.blocked);
  EXPECT_EQ(blocked.reason, "扫描件无文本层,需 OCR 通道(未配置)");
  EXPECT_TRUE(extract.build_content_list().empty());
}

TEST(PdfInspectorParser, GlyphsWithoutUnicodeAreBrokenEncodings) {
  ParseFixture f;
  std::vector<test::PdfPage> pages = test::english_two_column_paper(1);
  // Four lines of 30 characters add 120 glyphs that have no Unicode value. The rest of the page
  // stays readable, so a small share is enough to mark the encoding as broken.
  for (int line = 0; line < 4; ++line)  // about 7% of the page's glyphs
    pages[0].texts.push_back({72, 150 - 12.0 * line, 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD", test::PdfFont::kUnmapped});
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(f.write("enc.pdf", pages));
  EXPECT_TRUE(probe.has_encoding_issues);
  EXPECT_EQ(route(probe, true).reason, "字体编码损坏");
  EXPECT_EQ(route(probe, false).reason, "字体编码损坏,本地无法可靠提取(OCR 未配置)");
}

TEST(PdfInspectorParser, DamagedFilesAreRewrittenAndRetried) {
  ParseFixture f;
  test::PdfPage shifted = test::chinese_paper()[0];
  // The origin is moved so that a size taken from the far corner would show up: 100 + 595 gives
  // 695 instead of the expected 595.
  shifted.origin_x = 100;
  shifted.origin_y = 40;
  shifted.width = 595;
  shifted.height = 842;
  const std::string pdf = test::write_pdf({shifted});
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"broken_xref", test::with_broken_xref(pdf)}, {"trailing_garbage", test::with_trailing_garbage(pdf)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = f.dir.write(std::string(c.name) + ".pdf", c.bytes).string();
    EXPECT_THROW(pdf_inspector::analyze(path), pdf_inspector::EngineError);  // the strict engine refuses it
    // The default parser succeeds on the file its engine has just refused, which shows that the
    // second attempt reads the rewritten copy.
    auto [probe, extract] = PdfInspectorParser().parse_with_probe(path);
    EXPECT_EQ(extract.page_count, 1);
    EXPECT_EQ(extract.page_dims.at(1), (std::pair<double, double>{595, 842}));
    EXPECT_GT(probe.md_len, 100);
    EXPECT_FALSE(extract.build_content_list().empty());
    EXPECT_TRUE(f.tmp_is_empty());
  }
}

TEST(PdfInspectorParser, UnreadableStructureFailsBeforeTheEngine) {
  ParseFixture f;
  // This engine would accept anything, so the error can only come from the step before it.
  auto engine = std::make_shared<ScriptedEngine>([](const std::string&) { return PdfAnalysis{}; });
  for (const std::string& path :
       {f.dir.write("notes.pdf", "plain text, not a PDF\n").string(), (f.dir.path() / "missing.pdf").string()}) {
    SCOPED_TRACE(path);
    try {
      PdfInspectorParser(engine).parse_with_probe(path);
      FAIL() << "no error";
    } catch (const ParserError& e) {
      // rfind with position 0 matches at the start only, so this is a prefix test; the next check
      // asks for some detail after the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("PDF 结构损坏,本地通道无法读取:", 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), std::string("PDF 结构损坏,本地通道无法读取:").size());
      EXPECT_EQ(e.error_code(), ErrorCode::kParseLocalFailed);
    }
  }
  EXPECT_TRUE(engine->paths.empty());
}

// A file that needs a user password says so, with the local parse failure's code; one whose
// user password is empty opens like any other.
TEST(PdfInspectorParser, PasswordProtectedFileIsNamedAsSuch) {
  ParseFixture f;
  const std::string plain = f.write("plain.pdf", test::english_two_column_paper(1));
  const std::string locked = (f.dir.path() / "locked.pdf").string();
  test::write_encrypted_pdf(plain, locked, "user", "owner");
  try {
    PdfInspectorParser().parse_with_probe(locked);
    FAIL() << "no error";
  } catch (const ParserError& e) {
    // The whole message is compared: a password is reported on its own, not under the prefix for
    // damaged structure.
    EXPECT_STREQ(e.what(), "PDF 已加密或带密码保护");
    EXPECT_EQ(e.error_code(), ErrorCode::kParseLocalFailed);
  }
  const std::string owner_only = (f.dir.path() / "owner-only.pdf").string();
  test::write_encrypted_pdf(plain, owner_only, "", "owner");
  EXPECT_EQ(PdfInspectorParser().parse_with_probe(owner_only).second.page_count, 1);
  EXPECT_TRUE(f.tmp_is_empty());
}

// A page of zero width among normal pages: the document parses and that page's blocks are
// measured against 612 x 792.
TEST(PdfInspectorParser, ZeroWidthPageParses) {
  ParseFixture f;
  test::PdfPage normal;
  normal.texts.push_back({72, 700, 12, "A normal page of text."});
  test::PdfPage flat = normal;
  flat.width = 0;
  auto [probe, extract] = PdfInspectorParser().parse_with_probe(f.write("flat.pdf", {normal, flat}));
  // The size is reported as found, zero included; the substitute size is used only for scaling the
  // boxes.
  EXPECT_EQ(extract.page_dims.at(2), (std::pair<double, double>{0, 792}));
  const ContentList blocks = extract.build_content_list();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back().page_idx, 1);
  // Both pages hold the same text at the same place, so equal boxes show that the zero width was
  // neither divided by nor passed on.
  EXPECT_EQ(blocks.back().bbox, blocks.front().bbox);
}

TEST(PdfInspectorParser, EngineFailingTwiceReportsTheSecondError) {
  ParseFixture f;
  std::string path = f.write("en.pdf", test::english_two_column_paper(1));
  // The lambda only throws, so its return type has to be written out. The message depends on the
  // path, which tells the first attempt from the one on the copy.
  auto engine = std::make_shared<ScriptedEngine>([&](const std::string& p) -> PdfAnalysis {
    throw std::runtime_error(p == path ? "first failure" : "second failure");
  });
  try {
    PdfInspectorParser(engine).parse_with_probe(path);
    FAIL() << "no error";
  } catch (const ParserError& e) {
    EXPECT_STREQ(e.what(), "本地解析失败(含重写归一化):second failure");
    EXPECT_EQ(e.error_code(), ErrorCode::kParseLocalFailed);
  }
  ASSERT_EQ(engine->paths.size(), 2u);
  EXPECT_TRUE(engine->paths[1].ends_with(".pdf"));
  // The copy is made in the directory named by TMPDIR, not beside the input.
  EXPECT_EQ(std::filesystem::path(engine->paths[1]).parent_path(), f.tmp.path());
  // The copy is removed even though the attempt on it failed.
  EXPECT_TRUE(f.tmp_is_empty());
}

TEST(PdfInspectorParser, RetryUsesTheCopyAndNullMarkdownBecomesEmpty) {
  ParseFixture f;
  std::string path = f.write("en.pdf", test::english_two_column_paper(2));
  auto engine = std::make_shared<ScriptedEngine>([&](const std::string& p) -> PdfAnalysis {
    if (p == path) throw std::runtime_error("refused");
    // Markdown is left unset, and of the two items one is an image. The page count of 7 differs
    // from the file's 2 on purpose, so that the checks can tell which source each value comes
    // from.
    PdfAnalysis a;
    a.result.page_count = 7;
    a.items.resize(2);
    a.items[1].item_type = "image";
    return a;
  });
  auto [probe, extract] = PdfInspectorParser(engine).parse_with_probe(path);
  EXPECT_EQ(extract.markdown, "");
  EXPECT_EQ(probe.md_len, 0);
  EXPECT_EQ(probe.image_count, 1);
  EXPECT_EQ(extract.page_count, 7);
  EXPECT_EQ(extract.page_dims.size(), 2u);  // from the given file, not the engine
  EXPECT_TRUE(f.tmp_is_empty());
}

}  // namespace
}  // namespace rag
