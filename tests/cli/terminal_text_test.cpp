#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

namespace rag::cli {
namespace {

TEST(TerminalText, WidthCountsCellsNotCodePoints) {
  struct Case {
    std::string text;
    std::size_t cells;
  };
  const Case cases[] = {
      {"", 0},           {"paper.pdf", 9}, {"论文.pdf", 8},  // two wide characters
      {"ｆｕｌｌ", 8},                                       // fullwidth Latin
      {"e\u0301", 1},                                        // a combining accent takes no cell
      {"表２ 数据", 9},                                      // fullwidth digit among Chinese
      {"\U0001F600", 2},                                     // emoji
      {"a\tb\x1b", 4},                                       // controls show as "?" of one cell
      {"\xff", 1},                                           // an invalid byte shows as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.cells) << c.text;
}

TEST(TerminalText, FitCutsToTheWidthWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string fitted;
  };
  const Case cases[] = {
      {"paper.pdf", 9, "paper.pdf"},
      {"paper.pdf", 8, "paper.p…"},
      {"论文论文.pdf", 8, "论文论…"},  // 3 wide characters would need 7 cells: no room for a half
      {"论文论文.pdf", 6, "论文…"},    // 2 wide characters and the ellipsis fill 5 of 6 cells
      {"a论", 2, "a…"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {"line\nbreak", 20, "line?break"},  // a line break would move the cursor
      {"bad\xff", 10, "bad\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_width(c.text, c.width);
    EXPECT_EQ(fitted, c.fitted) << c.text << " in " << c.width;
    EXPECT_LE(display_width(fitted), c.width) << c.text;
  }
  EXPECT_EQ(pad_to_width("论文", 6), "论文  ");
  EXPECT_EQ(pad_to_width("论文", 6), "论文  ");
  EXPECT_EQ(pad_to_width("论文论文", 5), "论文…");
  EXPECT_EQ(pad_to_width("论文论文", 6), "论文… ");
}

// Paths keep what tells two files apart: the file name's start and extension, and the end of
// the folder; two files of the same name in different folders stay different.
TEST(TerminalText, FitPathCutsInTheMiddle) {
  struct Case {
    std::string path;
    std::size_t width;
    std::string fitted;
  };
  const Case cases[] = {
      {"a.pdf", 5, "a.pdf"},
      {"a.pdf", 0, ""},
      {"lib/2019/论文.pdf", 12, "…19/论文.pdf"},
      {"lib/2019/论文.pdf", 9, "…论文.pdf"},
      {"x/2019/long-file-name.pdf", 16, "…019/long-…e.pdf"},
      {"very-long-file-name.pdf", 11, "very-…e.pdf"},
      {"库/扫描件/基于版面分析的方法研究.pdf", 20, "…描件/基于版…究.pdf"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_path(c.path, c.width);
    EXPECT_EQ(fitted, c.fitted) << c.path << " in " << c.width;
    EXPECT_LE(display_width(fitted), c.width) << c.path;
  }
  EXPECT_EQ(fit_path("a/long-file-name-for-paper.pdf", 16), "…a/long-f…er.pdf");
  EXPECT_EQ(fit_path("b/long-file-name-for-paper.pdf", 16), "…b/long-f…er.pdf");
}

TEST(TerminalText, WrapBreaksBetweenCharacters) {
  EXPECT_EQ(wrap_to_width("", 5), std::vector<std::string>{""});
  EXPECT_EQ(wrap_to_width("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(wrap_to_width("a论文b", 3), (std::vector<std::string>{"a论", "文b"}));
  EXPECT_EQ(wrap_to_width("论文", 1), (std::vector<std::string>{"论", "文"}));  // wider than the width: alone
}

}  // namespace
}  // namespace rag::cli
