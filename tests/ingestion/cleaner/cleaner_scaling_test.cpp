// Inputs that would make a backtracking or re-scanning cleaner super-linear; each must finish.
#include "ingestion/cleaner/markdown_cleaner.hpp"

#include "support/thread_cpu_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rag {
namespace {

constexpr std::size_t kFiveMegabytes = 5 * 1024 * 1024;

// Appends whole units, so a multi-byte character is never cut and the result can exceed the
// request by up to one unit less a byte. An empty unit would loop forever.
std::string fill(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(CleanerScaling, FiveMegabyteSingleLine) {
  std::string line;
  for (int i = 0; line.size() < kFiveMegabytes; ++i) {
    // The running number keeps the repeats from being identical, while each one offers several
    // cleaning rules a beginning they might match.
    line += "Deep learning 深 度 学 习 (1999-2020) 作者简介：某人 <td x 中国知网 " + std::to_string(i) + " · ";
  }
  const CleaningResult r = clean_mineru_output(line);
  EXPECT_GT(r.markdown.size(), kFiveMegabytes / 2);
  // Cleaning must not introduce line breaks into text that had none.
  EXPECT_EQ(r.markdown.find('\n'), std::string::npos);
}

TEST(CleanerScaling, FiveMegabytesOfOneCharacter) {
  for (const std::string unit : {"a", "中", " ", "|", "#", "-", "<", "\n", "·"}) {
    const CleaningResult r = clean_mineru_output(fill(unit, kFiveMegabytes));
    // Some of these inputs may be cleaned away entirely, so only growth is ruled out. For "中" the
    // input is 5242881 bytes, one over the limit, so its run has to shrink.
    EXPECT_LE(r.markdown.size(), kFiveMegabytes) << unit;
  }
}

TEST(CleanerScaling, HostileRepetitionsOnOneLine) {
  // Several units open a pattern that is never completed, such as "<td" without ">", which tempts
  // a matcher to search the rest of the line again from every repeat.
  for (const std::string unit : {"作者简介：", "<td", "中国知网", "1999-2000 AcademiAcademi ", "| --- ", "# 中 "}) {
    const CleaningResult r = clean_mineru_output(fill(unit, kFiveMegabytes / 5));
    EXPECT_FALSE(r.markdown.empty()) << unit;
  }
}

TEST(CleanerScaling, HundredThousandShortLines) {
  std::string text;
  // Every seventh line is empty, so the passes that deal with blank lines get work too.
  for (int i = 0; i < 100'000; ++i) text += i % 7 == 0 ? "\n" : "line " + std::to_string(i) + " text.\n";
  const CleaningResult r = clean_mineru_output(text);
  EXPECT_FALSE(r.markdown.empty());
}

TEST(CleanerScaling, FiftyThousandRowTables) {
  std::string long_rows;
  std::string short_rows;
  for (int i = 0; i < 50'000; ++i) {
    // The 60-character cell makes rows long enough to stay a table, while the short rows below are
    // merged into text, so both outcomes are exercised at scale.
    long_rows += "| " + std::string(60, 'x') + " | " + std::to_string(i) + " |\n";
    short_rows += "| " + std::to_string(i) + " | y |\n";
  }
  EXPECT_FALSE(clean_mineru_output(long_rows).markdown.empty());
  EXPECT_FALSE(clean_mineru_output(short_rows).markdown.empty());
}

// A table of short rows is merged into one text cut into 80-character lines; the cutting must
// not start again from the beginning of the text for every line.
TEST(CleanerScaling, MergedTableResidueGrowsLinearly) {
  // Takes the row count as a parameter so that the same work can be timed at different sizes.
  const auto clean_table = [](std::size_t rows) {
    std::string table;
    for (std::size_t i = 0; i < rows; ++i) table += "| 单元 " + std::to_string(i) + " | y |\n";
    EXPECT_FALSE(clean_mineru_output(table).markdown.empty());
  };
  // The bound is on how CPU time grows with the rows, not on a time in seconds, so a slow machine
  // alone does not fail it.
  EXPECT_LT(test::cpu_time_growth(clean_table, 15'000), test::kNearLinearGrowth);
}

}  // namespace
}  // namespace rag
