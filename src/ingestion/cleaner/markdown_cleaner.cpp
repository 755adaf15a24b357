/*
 * Drives the full Markdown cleaning: nine passes run in a fixed order over one working copy, each
 * receiving what the previous one left. A pass that reports changes adds one log entry, and the
 * lengths before and after, counted in code points, become the statistics.
 */
#include "ingestion/cleaner/markdown_cleaner.hpp"

#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "ingestion/cleaner/cleaning_passes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace rag {

CleaningResult clean_mineru_output(std::string_view markdown, const boost::json::object* /*metadata*/) {
  CleaningResult result;
  // Blank input skips the passes and yields no log entries and no reduction_ratio.
  if (utf8::trim(markdown).empty()) {
    result.stats = {{"original_length", 0}, {"cleaned_length", 0}, {"elapsed_ms", 0}};
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::size_t original_length = utf8::length(markdown);
  const Cleaner cleaner;
  std::string text(markdown);

  struct Pass {
    const char* message;
    std::function<std::size_t(std::string&)> run;
  };
  // Order matters: empty lines are compressed after the removing passes, which can leave long runs
  // of line feeds behind.
  const Pass passes[] = {
      {"行级过滤", [&](std::string& t) { return cleaning::filter_lines(t, cleaner); }},
      {"正则替换", [&](std::string& t) { return cleaning::substitute(t, cleaner); }},
      {"删除重复行", cleaning::drop_repeated_token_lines},
      {"移除目录", cleaning::drop_table_of_contents},
      {"去除表格残留", cleaning::merge_table_residue},
      {"修复 OCR 中文空格", cleaning::join_ideograph_spacing},
      {"修复标题内空格", cleaning::fix_heading_spacing},
      {"压缩空行", cleaning::compress_empty_lines},
      {"标准化标题", cleaning::normalize_heading_levels},
  };
  for (const Pass& pass : passes) {
    const std::size_t count = pass.run(text);
    // A pass may alter the text and still report 0, in which case nothing is logged.
    if (count > 0) {
      result.logs.push_back(boost::json::object{
          {"level", "info"}, {"message", std::string(pass.message) + " " + std::to_string(count) + " 处"}});
    }
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t cleaned_length = utf8::length(text);
  // Going from 1000 to 850 code points gives 0.15.
  const double ratio =
      1.0 - static_cast<double>(cleaned_length) / static_cast<double>(std::max<std::size_t>(original_length, 1));
  result.stats = {{"original_length", original_length},
                  {"cleaned_length", cleaned_length},
                  {"reduction_ratio", pyjson::round_half_even(ratio, 3)},
                  {"elapsed_ms", static_cast<std::int64_t>(pyjson::round_half_even(elapsed, 3) * 1000)}};
  result.markdown = std::move(text);
  return result;
}

}  // namespace rag
