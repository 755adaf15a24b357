/*
 * Pins the exact wording and width of the lines an import prints: running, ended, summary, rate
 * and JSON lines. Each test fills plain RunningImport, ImportResult or ImportBoard values by hand
 * and passes them to the formatting functions, so no import runs. Widths are terminal cells, where
 * a Chinese character takes two.
 */
#include "cli/import_texts.hpp"

#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

namespace rag::cli {
namespace {

TEST(ImportTexts, RunningLinesFillExactlyTheWidth) {
  RunningImport wide;
  wide.path = "资料/二〇一九/基于版面分析的中文学术论文解析方法研究.pdf";
  wide.stage = "parse";
  wide.percent = 57;
  wide.extracted_pages = 17;
  wide.total_pages = 30;
  wide.detail = "OCR 第 18 页解析失败,重试 1/3:远端服务返回 502 Bad Gateway,稍后重试";
  RunningImport narrow;
  narrow.path = "a.pdf";
  for (const RunningImport& import : {wide, narrow})
    for (std::size_t width : {12, 20, 39, 40, 61, 80, 200}) {
      const std::string line = running_line(import, width);
      EXPECT_EQ(display_width(line), width) << line;
    }
  EXPECT_NE(running_line(wide, 200).find(" 57% OCR 17/30 页 OCR 第 18 页"), std::string::npos);
  // An import with no stage set yet shows as uploading, with an empty bar of 20 dashes and the
  // percentage right-aligned in three places.
  EXPECT_NE(running_line(narrow, 80).find("[--------------------]   0% 上传中"), std::string::npos);
}

TEST(ImportTexts, EndedLinesAndTheSummary) {
  // Designated initializers must follow the declaration order of the fields, and the fields left
  // out keep their defaults.
  ImportResult imported{.path = "a.pdf",
                        .outcome = ImportOutcome::kImported,
                        .paper_id = "p1",
                        .pages = 9,
                        .chunks = 12,
                        .seconds = 1.26};
  ImportResult skipped{.path = "b.pdf", .outcome = ImportOutcome::kSkipped, .paper_id = "p2", .message = "已在库中"};
  ImportResult failed{.path = "scan.pdf",
                      .outcome = ImportOutcome::kFailed,
                      .paper_id = "p3",
                      .error_code = "parse_local_unsupported",
                      .message = "导入被拦截"};
  EXPECT_EQ(ended_line(imported), "a.pdf: 导入完成 9 页 12 块 1.3 s paper_id=p1");
  // On a terminal the whole line, broken at the width: the paper id never goes.
  EXPECT_EQ(ended_screen_lines(imported, 62), std::vector<std::string>{ended_line(imported)});
  // The text up to "paper_i" fills exactly 40 cells: 33 before the id label and 7 of the label.
  // The remaining 4 move to a second line instead of being cut.
  EXPECT_EQ(ended_screen_lines(imported, 40),
            (std::vector<std::string>{"a.pdf: 导入完成 9 页 12 块 1.3 s paper_i", "d=p1"}));
  EXPECT_EQ(ended_line(skipped), "b.pdf: 已跳过, 已在库中 paper_id=p2");
  EXPECT_EQ(ended_line(failed),
            "scan.pdf: 导入失败 paper_id=p3: 导入被拦截 (error_code=parse_local_unsupported, 需要修改服务的配置)");

  ImportBoard board;
  board.files = 3;
  // Counting the results gives the totals of the first summary line: three files less one
  // imported, one skipped and one failed leave 0, and the 9 pages come from the imported file.
  for (const ImportResult& r : {imported, skipped, failed}) board.count(r);
  const auto lines = summary_lines(board, {failed}, false, "http://127.0.0.1:8002", 0);
  ASSERT_EQ(lines.size(), 4u);
  // A match of rfind at position 0 tests the start of the line only.
  EXPECT_EQ(lines[0].rfind("完成 1 · 跳过 1 · 失败 1 · 剩余 0 | 9 页 | ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "失败 1 个文件:");
  EXPECT_EQ(lines[2], "  scan.pdf paper_id=p3");
  EXPECT_EQ(lines[3], "    error_code=parse_local_unsupported, 需要修改服务的配置: 导入被拦截");
  // The last argument is the width: 10 bounds every line, while the 0 above left the long failure
  // line whole.
  for (const std::string& line : summary_lines(board, {failed}, false, "", 10)) EXPECT_LE(display_width(line), 10u);
}

// An OCR import shows its page count from the start, without the detail repeating it.
TEST(ImportTexts, OcrImportsShowPagesFromTheStart) {
  RunningImport ocr;
  ocr.path = "scan.pdf";
  ocr.stage = "parse";
  ocr.percent = 10;
  ocr.extracted_pages = 0;
  ocr.total_pages = 12;
  ocr.detail = "OCR 解析中:0/12 页";
  // The stage line leaves the detail out, while the running line has a page count ahead of any
  // detail.
  EXPECT_EQ(stage_line(ocr), "scan.pdf: OCR 10% 0/12 页");
  EXPECT_NE(running_line(ocr, 80).find("  10% OCR 0/12 页 "), std::string::npos) << running_line(ocr, 80);
}

TEST(ImportTexts, RatesKeepUsefulPrecision) {
  struct Case {
    std::int64_t pages;
    std::string rate;
  };
  // Ten minutes of run: a pause of the machine does not move the rounded rate.
  for (const Case& c :
       {Case{0, " 0.0 页/s"}, Case{30, " 0.05 页/s"}, Case{1500, " 2.5 页/s"}, Case{12300, " 20.5 页/s"}}) {
    ImportBoard board;
    // The rate is pages over elapsed time: 30 / 600 = 0.05 keeps two decimals, 1500 / 600 = 2.5
    // one. If the clock reads 601 s, 12300 pages still round to 20.5.
    board.started = Clock::now() - std::chrono::seconds(600);
    board.pages = c.pages;
    const std::string line = total_line(board);
    EXPECT_NE(line.find(c.rate), std::string::npos) << line;
  }
}

TEST(ImportTexts, ResultJsonLines) {
  ImportResult failed{.path = "论文.pdf",
                      .outcome = ImportOutcome::kFailed,
                      .seconds = 0.25,
                      .error_code = "file_not_found",
                      .message = "文件不存在: 论文.pdf"};
  // Fields never set come out as null rather than as 0 or an empty string, and Chinese text is
  // written unescaped.
  EXPECT_EQ(result_json_line(failed),
            R"({"path": "论文.pdf", "paper_id": null, "outcome": "failed", "pages": null, "chunks": null, )"
            R"("seconds": 0.25, "error_code": "file_not_found", "message": "文件不存在: 论文.pdf"})");
}

}  // namespace
}  // namespace rag::cli
