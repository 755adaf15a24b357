/*
 * Tests the cleaning passes one at a time, apart from the full cleaner. A pass edits a string in
 * place and returns a count, and tables of input, expected text and expected count are run through
 * one shared helper. Many rows come in pairs on either side of a threshold, one that just triggers
 * a rule and one that just misses it. What the count measures differs between passes, so it cannot
 * be read as the number of changed characters or lines in general.
 */
#include "ingestion/cleaner/cleaning_passes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace rag::cleaning {
namespace {

// A count of 0 does not always mean unchanged text: some passes tidy up without counting it, and
// the rows below record where.
struct PassCase {
  std::string input;
  std::string expected;
  std::size_t count;
};

// The std::function parameter accepts free functions as well as lambdas that bind a Cleaner.
// Checks are non-fatal and print the input, so one bad row does not hide the others.
void expect_cases(const std::function<std::size_t(std::string&)>& pass, const std::vector<PassCase>& cases) {
  for (const PassCase& c : cases) {
    // The pass overwrites its argument, so it works on a copy and the original stays available for
    // the failure message.
    std::string text = c.input;
    const std::size_t count = pass(text);
    EXPECT_EQ(text, c.expected) << "input: " << c.input;
    EXPECT_EQ(count, c.count) << "input: " << c.input;
  }
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A rule must match the whole line, which is why near misses stay: a bare year survives while a
// year with a month goes, and the page line needs its total as well. Removed lines take their line
// feed with them. Blank lines are kept and not counted.
TEST(CleaningPasses, LineFilterDropsHeaderFooterAndCoverLines) {
  // One Cleaner serves all rows, since both the line filter and the substitutions take it as an
  // argument.
  const Cleaner cleaner;
  expect_cases(
      [&](std::string& t) { return filter_lines(t, cleaner); },
      {
          {"Body\n12\n 2019 \nMore", "Body\nMore", 2},
          {"\xd9\xa1\xd9\xa2", "", 1},  // Arabic-Indic digits are digits too
          {"作者：张三\n作者：张三 李四", "作者：张三 李四", 1},
          {"第 3 页 共 10 页\n第3页", "第3页", 1},
          {"分类号：TP391\n中图分类号:TP\n密级：公开\n学号：2019\nUDC:004\n收稿日期：2020", "", 6},
          {"学位论文\n学位论文答辩\n2020年5月20日\n2020年5月\n2020年", "学位论文答辩\n2020年", 3},
          {"培养单位：某大学\n指导教师 李四\n一级学科.计算机\n作者:王五", "", 4},
          {"check for UPDATES\nDOI : 10.1000/x\nOriginal  Paper\nopen access", "", 4},
          {"Submit your article\nview related articles\nView articles here\nThis page intentionally left blank", "", 4},
          {"© The Author(s) 2021\nthe author(s) 2020\nCopyright: 2020 Licensee MDPI\nCopyright 2020 foo",
           "Copyright 2020 foo", 3},
          {"\n  \n", "\n  \n", 0},
          {"12a\r\nText 12", "12a\r\nText 12", 0},
      });
}

// The count is the number of replacements, so six table tags count 6. A run of 51 equal characters
// shrinks to three and one of 50 stays, while runs of "-" and "_" are left alone. The author note
// is removed up to its first ideographic full stop, which must be on the same line.
TEST(CleaningPasses, SubstitutionsFollowTheRuleSet) {
  const Cleaner cleaner;
  // Some literals are split in two because a hex escape swallows following hex digits: "\x01a"
  // would be read as a single escape, not as a control character and a letter.
  expect_cases(
      [&](std::string& t) { return substitute(t, cleaner); },
      {
          {"A\n本文来自中国知网 www.cnki.net\nB", "A\n\nB", 1},
          {"本文来自中国知网 CNKI", "本文来自中国知网 CNKI", 0},
          {"cnki 中国知网", "cnki 中国知网", 0},
          {"(C)1994-2021 China Academic Journal Electronic Publishing House. All rights reserved.", "", 1},
          {"x 1994-2021 China academic\nJOURNAL  Electronic Publishing House\nnext", "\nnext", 1},
          {"1994-2021 Academic Journal Electronic", "1994-2021 Academic Journal Electronic", 0},
          {"作者简介：张三，教授。研究方向：NLP。", "研究方向：NLP。", 1},
          {"作者简介：张三\n无句号。", "作者简介：张三\n无句号。", 0},
          {"<table><tr><td>a</td></tr></TABLE>", "a", 6},
          {"<TD class=x>b<tdx>c<td", "b<tdx>c<td", 1},
          {"a\xee\x80\x80"
           "b\xef\xa3\xbf",
           "ab", 2},
          {"\x01"
           "a\tb\x7f\r\n",
           "a\tb\r\n", 2},
          {repeat("a", 51) + "|" + repeat("a", 50), "aaa|" + repeat("a", 50), 1},
          {repeat("-", 60) + repeat("中", 52) + repeat("_", 51), repeat("-", 60) + "中中中" + repeat("_", 51), 1},
          {"a&nbsp;b", "a b", 1},
      });
}

// Twelve repeated tokens are enough to drop a line and eleven are not. Beyond the length, the
// share of distinct tokens decides: 3 of 12 goes, 4 of 12 stays.
TEST(CleaningPasses, RepeatedTokenLinesGo) {
  expect_cases(drop_repeated_token_lines, {
                                              {"keep\n" + repeat("a·", 11) + "a", "keep", 1},
                                              {repeat("a·", 10) + "a", repeat("a·", 10) + "a", 0},
                                              {repeat("a • b ・c·", 4), "", 1},  // 3 distinct of 12: 0.25
                                              {repeat("a·b·c·d·", 3), repeat("a·b·c·d·", 3), 0},  // 4 of 12: 0.33
                                          });
}

TEST(CleaningPasses, TableOfContentsBlocksOfTenLinesGo) {
  // The before text is put in front of each entry, so passing a line feed produces a list with
  // blank lines between its entries.
  const auto chapters = [](int n, const std::string& before = "") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += before + "第" + std::to_string(i) + "章 标题\n";
    return out;
  };
  // The heading line counts towards the ten, so it takes nine entries: with eight the block stays.
  // Blank lines count only when another entry follows, hence 1 + 5 * 2 = 11 in the third row and
  // the two kept line feeds in the last. A line that is no entry ends the block, and entries after
  // it do not help to reach ten.
  expect_cases(drop_table_of_contents, {
                                           {"前言\n目录\n" + chapters(9) + "正文", "前言\n正文", 10},
                                           {"目录\n" + chapters(8) + "正文", "目录\n" + chapters(8) + "正文", 0},
                                           {"目 录\n" + chapters(5, "\n") + "正文", "正文", 11},
                                           {"日求\n一、绪论\n二.方法\n" + chapters(7) + "x", "x", 10},
                                           {"目录\n" + chapters(8) + "\n1.1 背景....3\n" + chapters(3),
                                            "目录\n" + chapters(8) + "\n1.1 背景....3\n" + chapters(3), 0},
                                           {"目录\n" + chapters(9) + "\n\n正文", "\n\n正文", 10},
                                       });
}

TEST(CleaningPasses, ShortRowTablesBecomeText) {
  // At 60 characters this cell makes a row too long to be taken for residue, so its table is kept
  // as it is.
  const std::string long_cell(60, 'x');
  // The count is the merged rows less one, however many lines result: ten rows of nine letters
  // give 90 characters, cut into 80 and 10, with a count of 9. Cells are joined without spaces,
  // the ruling row included, and a blank line after the table disappears. A single row is not
  // treated as a table.
  expect_cases(merge_table_residue, {
                                        {"| abcde | fghij |\n| --- | --- |\n| klmno | pqrst |\n| uvwxy | z1234 |",
                                         "abcdefghij------klmnopqrstuvwxyz1234", 3},
                                        {"| a | b |\n| c | d |\n\nText", "abcd\nText", 1},
                                        {"| " + long_cell + " | y |\n| " + long_cell + " | z |",
                                         "| " + long_cell + " | y |\n| " + long_cell + " | z |", 0},
                                        {"| a |\nText", "| a |\nText", 0},
                                        // A kept first row; the rest of the table is judged again on its own rows.
                                        {"| " + std::string(200, 'w') + " |\n| a | b |\n| c | d |\n| e | f |",
                                         "| " + std::string(200, 'w') + " |\nabcdef", 2},
                                        {repeat("| " + std::string(9, 'q') + " |\n", 10),
                                         std::string(80, 'q') + "\n" + std::string(10, 'q'), 9},
                                    });
}

TEST(CleaningPasses, OcrSpacesBetweenIdeographsGo) {
  // White space goes only when both neighbours are ideographs, and that includes line feeds and
  // the ideographic space. The count is per joined run, not per gap, so three characters with two
  // gaps count 1.
  expect_cases(join_ideograph_spacing, {
                                           {"中 文 字", "中文字", 1},
                                           {"中\n\n文 a 字", "中文 a 字", 1},
                                           {"中\u3000文", "中文", 1},
                                           {"A 中 B", "A 中 B", 0},
                                           {"# 标题\n\n正文", "# 标题正文", 1},
                                       });
  // The count covers headings whose ideographs were joined; reducing the spaces after the marks,
  // as in "#  Title", changes the text but counts 0. Seven marks, or a mark with no space after
  // it, do not make a heading.
  expect_cases(fix_heading_spacing, {
                                        {"###   中 文 标 题", "### 中文标题", 1},
                                        {"#  Title\ntext", "# Title\ntext", 0},
                                        {"####### 中 文\n#中 文", "####### 中 文\n#中 文", 0},
                                    });
}

TEST(CleaningPasses, EmptyLineRunsAndHeadingLevels) {
  // Runs of three or more line feeds become two. The count goes by pairs less one: 8 line feeds
  // are 4 pairs and count 3, while 3 are a single pair and count 0. A space on one of the lines
  // breaks the run.
  expect_cases(compress_empty_lines, {
                                         {"a\n\n\n\nb", "a\n\nb", 1},
                                         {"a\n\n\nb", "a\n\nb", 0},
                                         {"a\n \n\nb", "a\n \n\nb", 0},
                                         {"\n\n\n\n\n\n\n\n", "\n\n", 3},
                                     });
  // A heading may be at most one level deeper than the one before it, so "### B" after "# A"
  // becomes level 2. The first heading keeps its level, and going back up is never altered. A
  // rewritten heading also loses its surplus spaces.
  expect_cases(normalize_heading_levels, {
                                             {"# A\n### B\n### C\n##### D", "# A\n## B\n### C\n#### D", 2},
                                             {"### A\n# B\n###   C  ", "### A\n# B\n## C", 1},
                                             {"#No\n####### x", "#No\n####### x", 0},
                                         });
}

}  // namespace
}  // namespace rag::cleaning
