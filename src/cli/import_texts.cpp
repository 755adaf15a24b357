/*
 * Builds the texts for files and runs: plain lines, rows of the live display and the closing
 * summary. Small helpers each make one part, some of them empty when there is nothing to tell, and
 * the stage line and the display row join the same parts, so both use the same words. Nothing here
 * prints or keeps state; the figures come from the import, result or board passed in.
 */
#include "cli/import_texts.hpp"

#include "cli/terminal_text.hpp"
#include "pipeline_types/errors.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rag::cli {

namespace {

// With 3 of 9 pages extracted this gives "3/9 页" during parse and "9 页" in other stages. Without a
// positive total it is empty, even if extracted pages are known.
std::string pages_text(const RunningImport& import) {
  if (!import.total_pages || *import.total_pages <= 0) return "";
  if (import.stage == "parse" && import.extracted_pages)
    return fmt::format("{}/{} 页", *import.extracted_pages, *import.total_pages);
  return fmt::format("{} 页", *import.total_pages);
}

//! Whether the import is being read by the OCR service: only it reports pages read during parse.
bool reading_by_ocr(const RunningImport& import) {
  // The stage has to be tested too, because extracted_pages keeps its value after parse is over.
  return import.stage == "parse" && import.extracted_pages.has_value();
}

std::string stage_text(const RunningImport& import) {
  if (import.stage == "upload") return "上传中";
  return reading_by_ocr(import) ? "OCR" : import.stage;
}

//! The service's detail, unless it only repeats the OCR page count shown beside it.
std::string detail_text(const RunningImport& import) {
  return reading_by_ocr(import) && import.detail.starts_with("OCR 解析中") ? "" : import.detail;
}

//! A rate with two significant digits below 10 ("0.05", "2.3"), one decimal above.
std::string rate_text(double rate) {
  // Zero is handled apart because the two-digit format would print it as "0". Above it, 0.0512
  // gives "0.051", 2.34 gives "2.3" and 12.34 gives "12.3".
  if (rate <= 0) return "0.0";
  if (rate >= 10) return fmt::format("{:.1f}", rate);
  return fmt::format("{:.2g}", rate);
}

// Empty parts add no separator, so a missing page count leaves no double space.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts)
    if (!part.empty()) out += (out.empty() ? "" : " ") + part;
  return out;
}

std::string code_text(const ImportResult& result) {
  if (!result.error_code) return "error_code=None";
  std::string text = "error_code=" + *result.error_code;
  // Codes whose disposition asks for a configuration change carry a hint to the user behind the
  // code.
  if (disposition_for_text(*result.error_code).needs_config) text += ", 需要修改服务的配置";
  return text;
}

//! The file's column on the live display: the end of its path in a fixed number of cells.
std::size_t name_width(std::size_t width) { return std::clamp<std::size_t>(width * 2 / 5, 10, 40); }

// Cut and padded to the same width, so that the bars of all rows line up. A display of 50 cells
// gives the name 20; one of 20 would give 8, raised to 10; one of 200 would give 80, lowered to
// 40.
std::string name_column(const std::string& path, std::size_t width) {
  return pad_to_width(fit_path(path, name_width(width)), name_width(width));
}

//! How a file ended, without its path.
std::string ended_text(const ImportResult& result) {
  const std::string id = result.paper_id ? " paper_id=" + *result.paper_id : "";
  switch (result.outcome) {
    case ImportOutcome::kImported:
      return fmt::format("导入完成 {} 页 {} 块 {:.1f} s", result.pages.value_or(0), result.chunks.value_or(0),
                         result.seconds) +
             id;
    case ImportOutcome::kSkipped:
      return "已跳过, " + result.message + id;
    case ImportOutcome::kFailed:
      break;
  }
  return "导入失败" + id + ": " + result.message + " (" + code_text(result) + ")";
}

// Width 0 stands for output that is not a terminal: the line is kept whole.
void add_wrapped(std::vector<std::string>& lines, const std::string& line, std::size_t width) {
  if (width == 0) {
    lines.push_back(line);
    return;
  }
  for (std::string& piece : wrap_to_width(line, width)) lines.push_back(std::move(piece));
}

}  // namespace

std::string started_line(const RunningImport& import) { return import.path + ": 开始导入 paper_id=" + import.paper_id; }

std::string stage_line(const RunningImport& import) {
  return import.path + ": " +
         joined({stage_text(import), std::to_string(import.percent) + "%", pages_text(import), detail_text(import)});
}

std::string ended_line(const ImportResult& result) { return result.path + ": " + ended_text(result); }

std::vector<std::string> ended_screen_lines(const ImportResult& result, std::size_t width) {
  return wrap_to_width(ended_line(result), width);
}

std::string running_line(const RunningImport& import, std::size_t width) {
  const int bar_width = width >= 60 ? 20 : 10;
  // Integer division rounds down, so the bar is full only at 100: 61 percent of 20 cells is 1220 /
  // 100, hence 12 filled and 8 empty. A percent above 100 would make the empty part negative and
  // its unsigned cast huge.
  const int filled = import.percent * bar_width / 100;
  const std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(bar_width - filled), '-') + "]";
  const std::string line = name_column(import.path, width) + " " + bar + fmt::format(" {:>3}% ", import.percent) +
                           joined({stage_text(import), pages_text(import), detail_text(import)});
  return pad_to_width(line, width);
}

std::string total_line(const ImportBoard& board) {
  // Files neither ended nor running: 50 files with 13 ended and 5 running leave 32. The min keeps
  // the unsigned subtraction from wrapping below zero should the running list be longer than the
  // rest.
  const std::size_t waiting = board.files - board.ended() - std::min(board.files - board.ended(), board.running.size());
  return fmt::format("完成 {} · 跳过 {} · 失败 {} · 剩余 {} | {} 页 | {:.1f} s | {} 页/s", board.imported,
                     board.skipped, board.failed, waiting, board.pages, board.elapsed_seconds(),
                     rate_text(board.pages_per_second()));
}

std::vector<std::string> summary_lines(const ImportBoard& board, const std::vector<ImportResult>& failures,
                                       bool interrupted, const std::string& server_url, std::size_t width) {
  std::vector<std::string> lines;
  add_wrapped(lines, total_line(board), width);
  if (!failures.empty()) {
    add_wrapped(lines, fmt::format("失败 {} 个文件:", failures.size()), width);
    for (const ImportResult& failure : failures) {
      add_wrapped(lines, "  " + failure.path + (failure.paper_id ? " paper_id=" + *failure.paper_id : ""), width);
      add_wrapped(lines, "    " + code_text(failure) + ": " + failure.message, width);
    }
  }
  // What follows depends on stop() having left the unfinished imports on the board's running list.
  if (!interrupted) return lines;

  std::size_t in_service = 0;
  // An import without a paper id was cut off before its upload was known to be accepted, so it is
  // neither counted nor listed as continuing.
  for (const RunningImport& import : board.running) in_service += import.paper_id.empty() ? 0 : 1;
  add_wrapped(lines, fmt::format("已中断: 不再上传新文件, {} 个导入仍在服务中继续:", in_service), width);
  for (const RunningImport& import : board.running)
    if (!import.paper_id.empty()) add_wrapped(lines, "  " + import.path + " paper_id=" + import.paper_id, width);
  add_wrapped(lines, "跟随一个导入的进度: GET " + server_url + "/api/import/<paper_id>/progress", width);
  add_wrapped(lines,
              "再次运行同一条 ragctl import 命令: 仍在导入的文件会被跟随, 已导入的文件被跳过, 其余的文件继续导入。",
              width);
  return lines;
}

}  // namespace rag::cli
