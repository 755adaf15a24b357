/*
 * Builds page descriptions for generated papers, as lists of positioned texts and images that a
 * PDF writer can turn into bytes. Coordinates are in points with y growing upwards, so lines
 * further down a page have smaller y values. The texts come from small fixed pools picked by index
 * modulo the pool size, which makes the output the same on every run. The English paper lays out
 * two columns through a shared helper, while the Chinese papers place single-column lines
 * directly.
 */
#include "support/paper_fixtures.hpp"

#include <string>

namespace rag::test {
namespace {

// Short enough (under 200 points in 10-point Helvetica) to stay inside one column.
const char* const kSentences[] = {
    "Retrieval systems index papers by text", "We measure how column order matters",
    "Each run uses the same scanned corpus",  "Layout aware grouping helps long papers",
    "Headings and captions stay separate",
};

void add_column(PdfPage& page, double x, double top, int lines, int seed) {
  for (int i = 0; i < lines; ++i)
    page.texts.push_back({x, top - 12.0 * i, 10, kSentences[(seed + i) % 5], PdfFont::kRegular});
}

}  // namespace

std::vector<PdfPage> english_two_column_paper(int count) {
  std::vector<PdfPage> pages;
  for (int p = 1; p <= count; ++p) {
    PdfPage page;
    page.texts.push_back({72, 760, 9, "Journal of Things, Vol. 12", PdfFont::kRegular});
    page.texts.push_back({300, 30, 9, std::to_string(p), PdfFont::kRegular});
    // The title takes y 700 on page 1, so the headings there move down to 650. The 20 lines of a
    // column then run from 630 to 402, and on later pages from 680 to 452.
    double top = 700;
    if (p == 1) {
      page.texts.push_back({120, 700, 20, "Layout Aware Parsing of Scholarly Papers", PdfFont::kBold});
      top = 650;
    }
    page.texts.push_back({72, top, 12, std::to_string(p) + " Section " + std::to_string(p), PdfFont::kBold});
    add_column(page, 72, top - 20, 20, p);
    page.texts.push_back({320, top, 12, std::to_string(p) + ".1 Details", PdfFont::kBold});
    // A line starting at 72 and under 200 points wide ends before 272, clear of this column at
    // 320. The seed p + 2 keeps lines at the same height different: page 1 starts with sentence 1
    // on the left and 3 on the right.
    add_column(page, 320, top - 20, 20, p + 2);
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<PdfPage> chinese_paper() {
  const char* body[] = {"本文研究学术论文的版面分析与文本抽取问题。", "我们提出一种基于几何信息的行分组方法。",
                        "实验表明该方法在中文论文上效果良好。", "该方法能够保留标题、图注和表格的结构。"};
  // Sized up front, so the reference to the first page stays valid while the others are filled.
  std::vector<PdfPage> pages(4);
  PdfPage& first = pages[0];
  first.texts.push_back({72, 720, 18, "基于版面分析的论文解析方法", PdfFont::kCjk});
  first.texts.push_back({72, 680, 14, "一、引言", PdfFont::kCjk});
  // Twelve lines from y 655 down to 501, which leaves the caption at 470 free.
  for (int i = 0; i < 12; ++i) first.texts.push_back({72, 655 - 14.0 * i, 10.5, body[i % 4], PdfFont::kCjk});
  first.texts.push_back({72, 470, 10.5, "图 1 实验结果", PdfFont::kCjk});
  first.texts.push_back({72, 440, 14, "二、实验", PdfFont::kCjk});
  first.texts.push_back({72, 415, 10.5, "表２ 数据集统计", PdfFont::kCjk});
  const char* rows[][3] = {{"数据集", "论文数", "页数"}, {"训练集", "1200", "9800"}, {"测试集", "300", "2500"}};
  // Cells form a grid without ruling lines: columns at x 100, 250 and 400, rows at y 390, 374 and
  // 358.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      first.texts.push_back({100 + 150.0 * c, 390 - 16.0 * r, 10.5, rows[r][c], PdfFont::kCjk});
  for (std::size_t p = 1; p < pages.size(); ++p) {
    // Numbers the later pages' headings three to five, following sections one and two on the first
    // page.
    pages[p].texts.push_back({72, 720, 14,
                              "第" +
                                  std::string(p == 1   ? "三"
                                              : p == 2 ? "四"
                                                       : "五") +
                                  "节",
                              PdfFont::kCjk});
    for (int i = 0; i < 30; ++i) pages[p].texts.push_back({72, 690 - 14.0 * i, 10.5, body[(i + p) % 4], PdfFont::kCjk});
  }
  return pages;
}

std::vector<PdfPage> chinese_irrigation_paper() {
  const char* body[] = {"本研究记录了南方稻田三年的灌溉用水量。", "土壤湿度传感器每小时采集一次墒情数据。",
                        "间歇灌溉使水稻产量保持稳定并节约用水。", "干旱年份的地下水位明显下降。"};
  std::vector<PdfPage> pages(2);
  pages[0].texts.push_back({72, 720, 18, "水稻节水灌溉的田间观测", PdfFont::kCjk});
  pages[0].texts.push_back({72, 680, 14, "一、试验设计", PdfFont::kCjk});
  pages[1].texts.push_back({72, 720, 14, "二、观测结果", PdfFont::kCjk});
  // Adding p to the index makes the second page start with the second sentence, so the two pages'
  // bodies are not identical line for line.
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (int i = 0; i < 24; ++i) pages[p].texts.push_back({72, 655 - 14.0 * i, 10.5, body[(i + p) % 4], PdfFont::kCjk});
  return pages;
}

std::vector<PdfPage> scanned_page() {
  PdfPage page;
  // Covers the default 612 x 792 page exactly, and no text is added.
  page.images.push_back({0, 0, 612, 792});
  return {page};
}

}  // namespace rag::test
