/*
 * Runs the cleaner on whole documents and compares the text, the log and the statistics it
 * returns. Log entries are compared as one JSON string, so their wording, counts and order are all
 * fixed here.
 */
#include "ingestion/cleaner/markdown_cleaner.hpp"

#include "base/py_json.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

TEST(MarkdownCleaner, BlankInputGivesEmptyResultWithoutRatio) {
  for (const char* input : {"", "\n\n\n", " \t\u3000"}) {
    const CleaningResult r = clean_mineru_output(input);
    // "\n\n\n" has three characters, yet original_length is 0 and reduction_ratio is absent, as
    // there is no length to divide by.
    EXPECT_EQ(r.markdown, "");
    EXPECT_EQ(pyjson::dumps(r.stats), R"({"original_length": 0, "cleaned_length": 0, "elapsed_ms": 0})");
    EXPECT_TRUE(r.logs.empty());
  }
}

TEST(MarkdownCleaner, ChineseThesisFrontMatter) {
  std::string chapters;
  for (int i = 1; i <= 9; ++i) chapters += "第" + std::to_string(i) + "章 标题" + std::to_string(i) + "\n";
  // Nine metadata lines go, the title stays. The contents heading plus nine chapter lines make the
  // 10 removals logged.
  const std::string input =
      "分类号：TP391\n密级：公开\n学号：2019001\nUDC：004\n学位论文\n"
      "基于深度学习的文本分类研究\n作者：张三\n指导教师：李四 教授\n培养单位：计算机学院\n2021年5月\n"
      "本文由中国知网提供 www.cnki.net\n目录\n" +
      chapters + "\n# 第一章  绪 论\n深 度 学 习 是 一 种 方 法。\n\n\n\n## Background\n#### Detail";
  const CleaningResult r = clean_mineru_output(input);
  EXPECT_EQ(r.markdown, "基于深度学习的文本分类研究\n\n# 第一章绪论深度学习是一种方法。\n\n## Background\n### Detail");
  EXPECT_EQ(
      pyjson::dumps(r.logs, {.ensure_ascii = false}),
      R"([{"level": "info", "message": "行级过滤 9 处"}, {"level": "info", "message": "正则替换 1 处"}, )"
      R"({"level": "info", "message": "移除目录 10 处"}, {"level": "info", "message": "修复 OCR 中文空格 1 处"}, )"
      R"({"level": "info", "message": "压缩空行 1 处"}, {"level": "info", "message": "标准化标题 1 处"}])");
  ASSERT_EQ(r.stats.size(), 4u);
  const auto original = r.stats.at("original_length").to_number<double>();
  const auto cleaned = r.stats.at("cleaned_length").to_number<double>();
  EXPECT_EQ(original, static_cast<double>(utf8::length(input)));
  EXPECT_EQ(cleaned, static_cast<double>(utf8::length(r.markdown)));
  // Both lengths count code points, not bytes, and the ratio is rounded to three decimals.
  // elapsed_ms varies between runs, so only its type is checked.
  EXPECT_DOUBLE_EQ(r.stats.at("reduction_ratio").as_double(), pyjson::round_half_even(1 - cleaned / original, 3));
  EXPECT_TRUE(r.stats.at("elapsed_ms").is_int64());
}

}  // namespace
}  // namespace rag
