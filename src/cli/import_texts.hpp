// The words ragctl import prints about files and runs, shared by its views and its closing summary.
#pragma once

#include "cli/import_board.hpp"
#include "cli/import_result.hpp"

#include <string>
#include <vector>

namespace rag::cli {

//! "a.pdf: 开始导入 paper_id=…".
std::string started_line(const RunningImport& import);

//! "a.pdf: embed 61% 9 页 batch_2": the stage an import has reached.
std::string stage_line(const RunningImport& import);

//! How a file ended: "a.pdf: 导入完成 9 页 12 块 1.3 s paper_id=…", "a.pdf: 已跳过, 已在库中
//! paper_id=…", "a.pdf: 导入失败 paper_id=…: message (error_code=code)".
std::string ended_line(const ImportResult& result);

//! ended_line for the live display, whole (the paper id stays), broken into pieces of at most
//! width cells.
std::vector<std::string> ended_screen_lines(const ImportResult& result, std::size_t width);

//! A running import on the live display, in exactly width cells: name (cut in its middle), bar,
//! percent, stage ("OCR" while the OCR service reads it), pages and detail, cut where the width ends.
std::string running_line(const RunningImport& import, std::size_t width);

//! "完成 12 · 跳过 1 · 失败 0 · 剩余 40 | 345 页 | 12.3 s | 28.0 页/s" (slow rates as "0.05 页/s").
std::string total_line(const ImportBoard& board);

//! The closing words of a run: the totals, then each failure with its code and message. After an
//! interruption, also the imports still running in the service and how to follow them.
//! With width > 0 every line is broken to at most width cells.
std::vector<std::string> summary_lines(const ImportBoard& board, const std::vector<ImportResult>& failures,
                                       bool interrupted, const std::string& server_url, std::size_t width);

}  // namespace rag::cli
