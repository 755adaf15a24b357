/*
 * Checks UTF-8 helpers that count in code points, and a regular expression class held to Python's
 * rules. The Utf8 tests run cuts, decoding and trimming over Chinese, emoji and broken bytes; the
 * Regex tests cover matching, replacing, splitting and the bound on runaway patterns. The tests
 * share no state.
 */
#include "base/regex.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

TEST(Utf8, LengthsAndCutsCountCodePoints) {
  const std::string s = "中文ab\U0001F600c";
  EXPECT_EQ(utf8::length(s), 6u);
  EXPECT_EQ(utf8::slice(s, 1, 4), "文ab");
  EXPECT_EQ(utf8::slice(s, 4), "\U0001F600c");
  EXPECT_EQ(utf8::slice(s, 5, 99), "c");
  EXPECT_EQ(utf8::slice(s, 3, 2), "");
  // The literal is split because a hex escape takes all hex digits that follow it: "\xffa" would
  // be one escape, not a byte and a letter.
  EXPECT_EQ(utf8::decode("\xff"
                         "a"),
            (std::u32string{0xFFFD, U'a'}));
  EXPECT_FALSE(utf8::is_valid("\xe4\xb8"));
  EXPECT_TRUE(utf8::is_valid("\xef\xbf\xbd ok"));
}

// The end of a text decodes as decoding the whole text does, invalid bytes included.
TEST(Utf8, DecodeLastAgreesWithWholeDecoding) {
  for (const std::string text : {"", "a", "中文ab\U0001F600", "ab\x80\x80\x80\x80\x80", "\x80\x80", "x\xe4\xb8",
                                 "\xe4\xb8\xad\xbf", "\xf0\x9f\x98", "\xed\xa0\x80-", "a-\xc3\xa9"}) {
    const std::u32string whole = utf8::decode(text);
    for (std::size_t count = 0; count <= 3; ++count) {
      // Without the clamp, a text shorter than count would make whole.size() - kept wrap around;
      // the empty text keeps 0 for each count.
      const std::size_t kept = std::min(count, whole.size());
      EXPECT_EQ(utf8::decode_last(text, count), whole.substr(whole.size() - kept)) << text << " " << count;
    }
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim("\u3000\u00a0 x y\t\n\u2003"), "x y");
  EXPECT_EQ(utf8::trim("\x1c"
                       "a"
                       "\xc2\x85"),
            "a");
  EXPECT_EQ(utf8::trim_left("  a "), "a ");
  EXPECT_EQ(utf8::trim_right("  a \u3000"), "  a");
  EXPECT_EQ(utf8::trim("\u3000"), "");
}

TEST(Regex, UnicodeClassesAndPythonAnchors) {
  EXPECT_TRUE(Regex(R"(^\d+$)").contains("١٢٣"));  // Arabic-Indic digits are \d
  EXPECT_TRUE(Regex(R"(^\w+$)").contains("中文abc_1"));
  EXPECT_TRUE(Regex(R"(\s)").contains("\u3000"));
  EXPECT_TRUE(Regex("ÄBC", Regex::kIgnoreCase).contains("äbc"));
  EXPECT_TRUE(Regex("abc$").contains("abc\n"));  // $ before a final line feed
  EXPECT_FALSE(Regex(R"(abc\Z)").contains("abc\n"));
  EXPECT_EQ(Regex("^x", Regex::kMultiline).find_all("x\nx\ny").size(), 2u);
  EXPECT_THROW(Regex("(unclosed"), RegexError);
}

TEST(Regex, SubAndSplitFollowPythonRules) {
  // Empty matches count too: one before a, one before b, then the x itself, an empty one right
  // after it, and one at the end, which gives the double dash.
  EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex(R"((\w)(\d))").sub("a1 b2", R"(\2\g<1>)"), "1a 2b");
  EXPECT_EQ(Regex(R"((?P<w>\w+)@)").sub("me@x", R"(<\g<w>>)"), "<me>x");
  EXPECT_EQ(Regex("a").sub("aaaa", "b", 2), "bbaa");
  EXPECT_EQ(Regex(" ").subn("a b c", [](const Regex::Match&) { return std::string("_"); }).second, 2u);
  EXPECT_EQ(Regex(",").split("a,b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Regex("(,)").split("a,b"), (std::vector<std::string>{"a", ",", "b"}));
  EXPECT_EQ(Regex("中").sub("中文中", "Z"), "Z文Z");
}

TEST(Regex, RunawayPatternsStopAtTheLimit) {
  const Regex evil("(a+)+$");
  const std::string input = std::string(40, 'a') + "b";
  bool finished = false;
  // Both a plain "no match" and a RegexError pass. The 40 letters can be split among the groups in
  // 2^39 ways, so trying them all would not end in useful time.
  try {
    finished = !evil.contains(input);
  } catch (const RegexError&) {
    finished = true;
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace rag
