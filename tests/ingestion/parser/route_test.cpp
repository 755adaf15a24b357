/*
 * Checks how route turns a ProbeReport and the presence of OCR into a backend, a reason text and
 * the degraded and blocked flags. Each case starts from a probe with no bad signal and changes
 * only what it tests, so the expected reason shows which rule decided. Cases with several bad
 * signals fix the order of the rules, and cases on a limit fix which side of it counts as bad. The
 * reasons are compared as exact strings, so rewording one in route fails here.
 */
#include "ingestion/parser/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rag {
namespace {

// A probe whose every signal is green.
ProbeReport green() {
  ProbeReport probe;
  probe.md_len = 5000;
  return probe;
}

// One row of the table. In the rows below a blocked case has no backend, and a degraded case has
// the local one.
struct RouteCase {
  const char* name;
  ProbeReport probe;
  bool ocr_configured;
  std::optional<std::string> backend;
  std::string reason;
  bool degraded;
  bool blocked;
};

template <typename F>
ProbeReport with(F change) {
  // Each call changes its own fresh probe, so no signal leaks from one row to the next.
  ProbeReport probe = green();
  change(probe);
  return probe;
}

TEST(Route, RulesInOrderWithExactReasons) {
  const std::string ocr = "ocr", local = "pdfinspector";
  const RouteCase cases[] = {
      {"scanned_ocr", with([](auto& p) { p.pdf_type = "scanned"; }), true, ocr, "type=scanned(无文本层,OCR 强项)",
       false, false},
      {"image_based_ocr", with([](auto& p) { p.pdf_type = "image_based"; }), true, ocr,
       "type=image_based(无文本层,OCR 强项)", false, false},
      {"scanned_with_images_and_encoding_blocked", with([](auto& p) {
         // Three bad signals at once: the reason must be the one for scans, so the type is judged
         // before images and encoding.
         p.pdf_type = "scanned";
         p.image_count = 3;
         p.has_encoding_issues = true;
       }),
       false, std::nullopt, "扫描件无文本层,需 OCR 通道(未配置)", false, true},
      {"images_ocr", with([](auto& p) { p.image_count = 2; }), true, ocr, "含嵌入图 2 张(本地丢图)", false, false},
      {"image_and_encoding_degrades_not_blocks", with([](auto& p) {
         // Encoding damage alone blocks when OCR is missing, but the image rule comes first and
         // only degrades to the local parse.
         p.image_count = 1;
         p.has_encoding_issues = true;
       }),
       false, local, "含嵌入图 1 张,降级本地(图片不保留)", true, false},
      {"encoding_ocr", with([](auto& p) { p.has_encoding_issues = true; }), true, ocr, "字体编码损坏", false, false},
      {"encoding_blocked", with([](auto& p) { p.has_encoding_issues = true; }), false, std::nullopt,
       "字体编码损坏,本地无法可靠提取(OCR 未配置)", false, true},
      {"garbage_blocked", with([](auto& p) { p.script_bad_ratio = 0.11; }), false, std::nullopt,
       "乱码穿透(脚本分布异常),本地无法可靠提取(OCR 未配置)", false, true},
      {"garbage_at_limit_is_readable", with([](auto& p) { p.script_bad_ratio = 0.1; }), true, local,
       "text_based 五信号全绿", false, false},
      {"mixed_first_signal", with([](auto& p) {
         // Three characters would also count as thin text; the type has to win.
         p.pdf_type = "mixed";
         p.md_len = 3;
       }),
       true, ocr, "type=mixed", false, false},
      {"pages_need_ocr_degraded", with([](auto& p) {
         p.pages_needing_ocr = {2, 5};
       }),
       false, local, "部分页需OCR(2页);无云 OCR,降级本地", true, false},
      {"empty_markdown", with([](auto& p) { p.md_len = 0; }), true, ocr, "文本量过薄(0字)", false, false},
      {"md_len_at_limit_not_thin", with([](auto& p) { p.md_len = 500; }), false, local, "text_based 五信号全绿", false,
       false},
      {"md_len_below_limit", with([](auto& p) { p.md_len = 499; }), false, local, "文本量过薄(499字);无云 OCR,降级本地",
       true, false},
      {"table_heavy_at_limit", with([](auto& p) { p.table_page_ratio = 0.3; }), true, ocr, "表格重篇(30%)", false,
       false},
      {"table_third", with([](auto& p) { p.table_page_ratio = 1.0 / 3; }), true, ocr, "表格重篇(33%)", false, false},
      {"table_half_to_even", with([](auto& p) {
         // Both values are on the good side: 0.125 is under the table limit of 0.3, and 500
         // characters is not yet thin.
         p.table_page_ratio = 0.125;
         p.md_len = 500;
       }),
       true, local, "text_based 五信号全绿", false, false},
      {"unknown_type_is_text", with([](auto& p) { p.pdf_type = "unknown"; }), false, local, "text_based 五信号全绿",
       false, false},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    RouteDecision d = route(c.probe, c.ocr_configured);
    EXPECT_EQ(d.backend, c.backend);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.degraded, c.degraded);
    EXPECT_EQ(d.blocked, c.blocked);
    // An empty backend compares unequal to any string, so a blocked decision must not report
    // itself as local.
    EXPECT_EQ(d.local(), c.backend == local);
  }
}

TEST(Route, PercentRoundsHalfToEvenAndThresholdsAreOptions) {
  ProbeReport probe = green();
  probe.table_page_ratio = 0.125;
  // 12.5 goes to the even 12, where rounding half up would print 13. The lowered limit is needed
  // because 0.125 passes the default one.
  EXPECT_EQ(route(probe, true, {.table_heavy_ratio = 0.1}).reason, "表格重篇(12%)");
  probe.table_page_ratio = 0.145;
  EXPECT_EQ(route(probe, true, {.table_heavy_ratio = 0.1}).reason, "表格重篇(14%)");
  // A ratio above 1 is possible, as a probe with zero pages and two table pages has 2.0; the
  // percentage is not capped at 100.
  probe.table_page_ratio = 2.0;
  EXPECT_EQ(route(probe, true).reason, "表格重篇(200%)");
  // Starts again from a green probe, since the table ratio of 2.0 would still be a bad signal of
  // its own.
  probe = green();
  probe.md_len = 800;
  EXPECT_EQ(route(probe, true, {.md_min_chars = 1000}).reason, "文本量过薄(800字)");
  probe.md_len = 5000;
  probe.script_bad_ratio = 0.05;
  EXPECT_EQ(route(probe, true, {.script_garbage_ratio = 0.01}).reason, "乱码穿透(脚本分布异常)");
}

}  // namespace
}  // namespace rag
