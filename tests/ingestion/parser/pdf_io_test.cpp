/*
 * Covers the helpers that work on PDF structure: reading page sizes, rewriting a damaged file and
 * splitting off single pages. The rewritten and split files are written to disk and read back with
 * the strict pdf_inspector engine, so a helper passes only if its output is sound enough for that
 * reader.
 */
#include "engines/pdf_io/pdf_io.hpp"

#include "engines/pdf_inspector/pdf_inspector.hpp"
#include "support/paper_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace rag::pdf_io {
namespace {

using test::TempDir;

TEST(PdfIo, MediaBoxSizesIgnoreTheOrigin) {
  TempDir dir;
  test::PdfPage shifted;
  shifted.origin_x = 100;
  shifted.origin_y = 50;
  shifted.width = 500;
  shifted.height = 700;
  test::PdfPage letter;
  std::vector<PageSize> sizes = page_media_boxes(dir.write("a.pdf", test::write_pdf({letter, shifted})).string());
  ASSERT_EQ(sizes.size(), 2u);
  // A page left at its defaults is 612 x 792.
  EXPECT_DOUBLE_EQ(sizes[0].width, 612);
  EXPECT_DOUBLE_EQ(sizes[0].height, 792);
  // Width and height are differences of the box edges; the far corner would give 100 + 500 = 600
  // here.
  EXPECT_DOUBLE_EQ(sizes[1].width, 500);
  EXPECT_DOUBLE_EQ(sizes[1].height, 700);
}

TEST(PdfIo, RewriteRepairsBrokenCrossReferences) {
  TempDir dir;
  std::string original = test::write_pdf(test::chinese_paper());
  std::string broken = dir.write("broken.pdf", test::with_broken_xref(original)).string();
  // Page sizes can be read from the damaged file itself, before it is rewritten.
  EXPECT_EQ(page_media_boxes(broken).size(), 4u);
  std::string copy = dir.write("copy.pdf", rewrite_to_memory(broken)).string();
  // The copy is compared with the undamaged original through its Markdown, since the bytes of a
  // rewritten file may differ.
  std::string expected = *pdf_inspector::process_pdf(dir.write("good.pdf", original).string()).markdown;
  EXPECT_EQ(*pdf_inspector::process_pdf(copy).markdown, expected);  // strict engine accepts the copy
}

TEST(PdfIo, SplitPagesCarriesEachPageWithItsResources) {
  TempDir dir;
  const PageSplitter pages(dir.write("cn.pdf", test::write_pdf(test::chinese_paper())).string());
  ASSERT_EQ(pages.page_count(), 4u);
  // Pages are asked for by index from 0, so 3 is the fourth. Taking the last before the first
  // shows that the order of calls does not matter.
  pdf_inspector::PdfResult last = pdf_inspector::process_pdf(dir.write("p4.pdf", pages.page_document(3)).string());
  pdf_inspector::PdfResult first = pdf_inspector::process_pdf(dir.write("p1.pdf", pages.page_document(0)).string());
  EXPECT_EQ(first.page_count, 1);
  // The text can be decoded only if the page's fonts came along into the new file.
  EXPECT_NE(first.markdown->find("表２ 数据集统计"), std::string::npos);
  EXPECT_NE(last.markdown->find("第五节"), std::string::npos);
}

TEST(PdfIo, NonPdfInputThrows) {
  TempDir dir;
  std::string text = dir.write("notes.pdf", "just some text\n").string();
  EXPECT_THROW(page_media_boxes(text), std::exception);
  EXPECT_THROW(rewrite_to_memory(text), std::exception);
  EXPECT_THROW(page_media_boxes((dir.path() / "missing.pdf").string()), std::exception);
}

}  // namespace
}  // namespace rag::pdf_io
