/*
 * Exercises the engine itself, from a PDF on disk to positioned items, Markdown and a document
 * type. Most tests write a generated document into a temporary directory and call analyze, or
 * process_pdf where only the result is needed; the classifier is also fed page statistics
 * directly. By default the engine is strict and throws EngineError for a file that needs repair,
 * and EngineOptions can relax that or cap its memory. Page numbers in items and results count from
 * 1.
 */
#include "engines/pdf_inspector/pdf_inspector.hpp"

#include "engines/pdf_inspector/document_classifier.hpp"
#include "support/paper_fixtures.hpp"
#include "support/pdf_encrypt.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace rag::pdf_inspector {
namespace {

using test::PdfFont;
using test::TempDir;

std::string write(const TempDir& dir, const std::string& name, const std::vector<test::PdfPage>& pages) {
  return dir.write(name, test::write_pdf(pages)).string();
}

// Throws when nothing matches, since a reference has to be returned; the message names the missing
// text. The reference leads into items, so the vector must stay alive while it is used.
const TextItem& find_item(const std::vector<TextItem>& items, const std::string& text, int page) {
  auto it =
      std::find_if(items.begin(), items.end(), [&](const TextItem& i) { return i.text == text && i.page == page; });
  if (it == items.end()) throw std::runtime_error("no item " + text);
  return *it;
}

TEST(PdfInspector, EnglishPaperItemsAndMarkdown) {
  TempDir dir;
  PdfAnalysis a = analyze(write(dir, "en.pdf", test::english_two_column_paper(3)));
  EXPECT_EQ(a.result.page_count, 3);
  EXPECT_EQ(a.result.pdf_type, "text_based");
  EXPECT_FALSE(a.result.has_encoding_issues);
  EXPECT_EQ(a.result.pages_needing_ocr, std::vector<int>{});
  EXPECT_EQ(a.result.pages_with_tables, std::vector<int>{});
  // The paper title is a first-level heading and comes directly before the first section, which is
  // one level down.
  EXPECT_NE(a.result.markdown->find("# Layout Aware Parsing of Scholarly Papers\n\n## 1 Section 1\n\n"),
            std::string::npos);

  // Baseline at 760 in 9-point type: the box is one size high, a fifth of it below the baseline.
  const TextItem& header = find_item(a.items, "Journal of Things, Vol. 12", 2);
  EXPECT_DOUBLE_EQ(header.x, 72);
  // 760 - 0.2 * 9 = 758.2, with y measured upwards from the bottom of the page.
  EXPECT_NEAR(header.y, 758.2, 1e-3);
  EXPECT_NEAR(header.height, 9, 1e-3);
  EXPECT_NEAR(header.font_size, 9, 1e-3);
  EXPECT_GT(header.width, 90);
  EXPECT_FALSE(header.is_bold);
  // Text items carry no type; only images are labelled.
  EXPECT_FALSE(header.item_type);
  EXPECT_TRUE(find_item(a.items, "Layout Aware Parsing of Scholarly Papers", 1).is_bold);
}

TEST(PdfInspector, PositionsAreOnTheUnrotatedMediaBox) {
  TempDir dir;
  test::PdfPage plain;
  plain.texts.push_back({72, 700, 12, "Placed text", PdfFont::kRegular});
  plain.images.push_back({100, 200, 50, 40});
  test::PdfPage shifted = plain;
  shifted.origin_x = -30;
  shifted.origin_y = 120;
  test::PdfPage rotated = plain;
  rotated.rotate = 90;
  // One page as it is, one with a moved origin and one turned by 90 degrees. All three must report
  // the same coordinates.
  std::vector<TextItem> items = analyze(write(dir, "boxes.pdf", {plain, shifted, rotated})).items;
  ASSERT_EQ(items.size(), 6u);
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    // Each page gives its text first and then its image, so page 2 of the loop reads items 4 and
    // 5.
    const TextItem& text = items[2 * page];
    const TextItem& image = items[2 * page + 1];
    EXPECT_EQ(text.text, "Placed text");
    EXPECT_NEAR(text.x, 72, 1e-3);
    // The box starts a fifth of the type size below the baseline: 700 - 2.4 = 697.6.
    EXPECT_NEAR(text.y, 700 - 0.2 * 12, 1e-3);
    EXPECT_NEAR(image.x, 100, 1e-3);
    EXPECT_NEAR(image.y, 200, 1e-3);
    EXPECT_NEAR(image.width, 50, 1e-3);
    EXPECT_NEAR(image.height, 40, 1e-3);
  }
}

TEST(PdfInspector, ChineseTableAndScannedPages) {
  TempDir dir;
  PdfAnalysis cn = analyze(write(dir, "cn.pdf", test::chinese_paper()));
  EXPECT_EQ(cn.result.pdf_type, "text_based");
  EXPECT_EQ(cn.result.pages_with_tables, std::vector<int>{1});
  EXPECT_NE(cn.result.markdown->find("| 数据集 | 论文数 | 页数 |\n| --- | --- | --- |\n| 训练集 | 1200 | 9800 |"),
            std::string::npos);
  EXPECT_NE(cn.result.markdown->find("# 基于版面分析的论文解析方法"), std::string::npos);
  // 10.5 has an exact binary form, so no tolerance is needed here.
  EXPECT_EQ(find_item(cn.items, "表２ 数据集统计", 1).font_size, 10.5);

  PdfAnalysis scan = analyze(write(dir, "scan.pdf", test::scanned_page()));
  EXPECT_EQ(scan.result.pdf_type, "scanned");
  EXPECT_EQ(scan.result.pages_needing_ocr, std::vector<int>{1});
  // A scan still yields one item, the image that covers the full 612 x 792 page.
  ASSERT_EQ(scan.items.size(), 1u);
  EXPECT_EQ(scan.items[0].item_type, "image");
  EXPECT_NEAR(scan.items[0].width, 612, 1e-3);
  EXPECT_NEAR(scan.items[0].height, 792, 1e-3);
  EXPECT_NEAR(scan.items[0].y, 0, 1e-3);

  std::vector<test::PdfPage> mixed = test::english_two_column_paper(1);
  // One readable page and one scanned page make the document mixed rather than either pure type.
  mixed.push_back(test::scanned_page()[0]);
  EXPECT_EQ(analyze(write(dir, "mixed.pdf", mixed)).result.pdf_type, "mixed");
}

TEST(PdfInspector, ClassifiesFromPageStatistics) {
  PageStats text{500, 0, 0.0, 0.0, false};
  PageStats scan{0, 0, 1.0, 1.0, false};
  PageStats collage{3, 0, 0.6, 0.3, true};
  PageStats broken{10, 30, 0.0, 0.0, false};
  // 10 of 500 glyphs are broken, 2%: enough to flag the encoding, too few to send the page to OCR.
  // The page above, with 30 of 40 broken, gets both.
  PageStats slightly_broken{490, 10, 0.0, 0.0, false};
  struct Case {
    const char* name;
    std::vector<PageStats> pages;
    std::string type;
    std::vector<int> ocr;
    bool encoding;
  } cases[] = {
      {"no_pages", {}, "text_based", {}, false},
      {"text", {text, text}, "text_based", {}, false},
      {"scan", {scan, scan}, "scanned", {1, 2}, false},
      {"images_not_one_per_page", {scan, collage}, "image_based", {1, 2}, false},
      {"mixed", {text, scan}, "mixed", {2}, false},
      {"unreadable_text_needs_ocr", {text, broken}, "mixed", {2}, true},
      {"two_percent_broken", {slightly_broken}, "text_based", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Classification out = classify(c.pages);
    EXPECT_EQ(out.pdf_type, c.type);
    EXPECT_EQ(out.pages_needing_ocr, c.ocr);
    EXPECT_EQ(out.has_encoding_issues, c.encoding);
  }
  // The last field of PageStats marks a table. Only the second page sets it, and pages are
  // numbered from 1, hence 2.
  EXPECT_EQ(classify({text, collage}).pages_with_tables, std::vector<int>{2});
}

TEST(PdfInspector, StrictModeRefusesRepairedFiles) {
  TempDir dir;
  std::string broken = dir.write("broken.pdf", test::with_broken_xref(test::write_pdf(test::chinese_paper()))).string();
  EXPECT_THROW(analyze(broken), EngineError);
  EngineOptions tolerant;
  tolerant.strict = false;
  // The same file opens once strict is off, with its four pages found through repair.
  EXPECT_EQ(analyze(broken, tolerant).result.page_count, 4);
}

TEST(PdfInspector, DamagedOrForeignInputFailsCleanly) {
  TempDir dir;
  EXPECT_THROW(analyze(dir.write("notes.pdf", "just some text\nnot a PDF\n").string()), EngineError);
  EXPECT_THROW(analyze((dir.path() / "missing.pdf").string()), EngineError);
  EngineOptions tiny;
  // The document is valid, so only the limit can make this fail. Running out of memory must
  // surface as EngineError too.
  tiny.memory_limit = 64 * 1024;
  EXPECT_THROW(analyze(write(dir, "ok.pdf", test::chinese_paper()), tiny), EngineError);

  // Every truncation or random corruption of a valid file either reads or fails with an error.
  const std::string pdf = test::write_pdf(test::english_two_column_paper(2));
  EngineOptions tolerant;
  tolerant.strict = false;
  std::vector<std::string> variants;
  // The first cut is at 0, an empty file. The step is an integer division, so the document must
  // have at least 40 bytes or the loop would not advance.
  for (std::size_t cut = 0; cut < pdf.size(); cut += pdf.size() / 40) variants.push_back(pdf.substr(0, cut));
  // The fixed seed gives the same corrupted files on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int i = 0; i < 40; ++i) {
    std::string mutated = pdf;
    for (int flips = 0; flips < 8; ++flips) mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
    variants.push_back(std::move(mutated));
  }
  for (const std::string& bytes : variants) {
    std::string path = dir.write("damaged.pdf", bytes).string();
    try {
      // Either outcome passes. Only EngineError is caught, so another exception type fails the
      // test.
      analyze(path, tolerant);
    } catch (const EngineError&) {}
  }
}

TEST(PdfInspector, PasswordProtectedFilesAreRefused) {
  TempDir dir;
  std::string plain = write(dir, "plain.pdf", test::english_two_column_paper(1));
  const std::string locked = (dir.path() / "locked.pdf").string();
  test::write_encrypted_pdf(plain, locked, "user", "owner");
  EXPECT_THROW(analyze(locked), EngineError);
}

TEST(PdfInspector, ConcurrentCallsOnDifferentFiles) {
  TempDir dir;
  std::vector<std::string> paths = {
      write(dir, "a.pdf", test::english_two_column_paper(3)), write(dir, "b.pdf", test::chinese_paper()),
      write(dir, "c.pdf", test::scanned_page()), write(dir, "d.pdf", test::english_two_column_paper(2))};
  std::vector<std::string> expected;
  expected.reserve(paths.size());
  // The expected texts are made one after another before a thread starts, as the reference for the
  // parallel runs.
  for (const auto& path : paths) expected.push_back(*process_pdf(path).markdown);
  std::vector<std::string> seen(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element and the vector is not resized meanwhile, so no
      // lock is needed. The last of the three rounds is the one compared.
      for (int round = 0; round < 3; ++round) seen[i] = *process_pdf(paths[i]).markdown;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace rag::pdf_inspector
