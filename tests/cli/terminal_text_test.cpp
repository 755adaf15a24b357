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
      {"", 0},
      {"paper.pdf", 9},
      {"论文.pdf", 8},             // two wide characters
      {"ｆｕｌｌ", 8},             // fullwidth Latin
      {"e\u0301", 1},             // a combining accent takes no cell
      {"表２ 数据", 9},           // fullwidth digit among Chinese
      {"\U0001F600", 2},          // emoji
      {"a\tb\x1b", 4},            // controls show as "?" of one cell
      {"\xff", 1},                // an invalid byte shows as U+FFFD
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
      {"论文论文.pdf", 8, "论文论…"},   // 3 wide characters would need 7 cells: no room for a half
      {"论文论文.pdf", 6, "论文…"},     // 2 wide characters and the ellipsis fill 5 of 6 cells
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
  EXPECT_EQ(fit_width_keep_end("lib/2019/论文.pdf", 9), "…论文.pdf");
  EXPECT_EQ(fit_width_keep_end("lib/2019/论文.pdf", 8), "…文.pdf");
  EXPECT_EQ(fit_width_keep_end("a.pdf", 5), "a.pdf");
  EXPECT_EQ(fit_width_keep_end("a.pdf", 0), "");
  EXPECT_EQ(pad_to_width("论文", 6), "论文  ");
  EXPECT_EQ(pad_to_width("论文论文", 5), "论文…");
  EXPECT_EQ(pad_to_width("论文论文", 6), "论文… ");
}

TEST(TerminalText, WrapBreaksBetweenCharacters) {
  EXPECT_EQ(wrap_to_width("", 5), std::vector<std::string>{""});
  EXPECT_EQ(wrap_to_width("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(wrap_to_width("a论文b", 3), (std::vector<std::string>{"a论", "文b"}));
  EXPECT_EQ(wrap_to_width("论文", 1), (std::vector<std::string>{"论", "文"}));  // wider than the width: alone
}

}  // namespace
}  // namespace rag::cli
