/*
 * Pins the JSON writer to the text Python produces: the form of floats, rounding with ties to
 * even, separators and escapes. It also covers input that JSON cannot carry, namely invalid UTF-8
 * and numbers that are not finite. The expected strings are compared byte for byte, so a change in
 * spacing or in the digits of an exponent fails.
 */
#include "base/py_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace rag::pyjson {
namespace {

TEST(FloatRepr, MatchesPythonRepr) {
  // The rows sit on both sides of the switch to exponents: 0.0001 and 1e15 are written out, 1e-05
  // and 1e16 are not. Whole numbers keep ".0", and an exponent has at least two digits, so 1.5e-7
  // becomes "1.5e-07".
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"},
      {1.5e-7, "1.5e-07"},
      {123456789.125, "123456789.125"},
      {0.0, "0.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {3.14159, "3.14159"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << text;
}

TEST(RoundHalfEven, TiesGoToEvenOnExactValues) {
  EXPECT_EQ(round_half_even(0.5, 0), 0.0);
  EXPECT_EQ(round_half_even(1.5, 0), 2.0);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 is slightly below in binary
  // 0.125 is exact in binary and thus a true tie between 0.12 and 0.13, so the even last digit
  // wins.
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
}

TEST(Dumps, PythonSeparatorsAndEscapes) {
  boost::json::object o;
  o["a"] = 1;
  // The double 1.0 must keep its ".0", while the integer 1 above is written without one.
  o["b"] = boost::json::array{1.0, "x\ny", nullptr, true};
  // The second character lies beyond U+FFFF, so the ASCII form needs a surrogate pair: 1F600 less
  // 10000 is F600, which splits into d83d and de00.
  o["中"] = "文\U0001F600";
  EXPECT_EQ(dumps(o), R"({"a": 1, "b": [1.0, "x\ny", null, true], "\u4e2d": "\u6587\ud83d\ude00"})");
  EXPECT_EQ(dumps(o, {.ensure_ascii = false}),
            "{\"a\": 1, \"b\": [1.0, \"x\\ny\", null, true], \"中\": \"文\U0001F600\"}");
  // Only the control character below 0x20 is escaped; 0x7f counts as ASCII and passes through
  // unchanged.
  EXPECT_EQ(dumps(boost::json::value("\x01\x7f")), "\"\\u0001\x7f\"");
}

TEST(Dumps, WritesValidUtf8WhateverTheTextHolds) {
  // Each byte that starts no UTF-8 sequence becomes U+FFFD; valid sequences are kept.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\"",
       R"("a\ufffdb")"},
      {"\xe6\x96", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},  // a code point cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},  // an overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xef\xbf\xbd\xe6\x96\x87", "\"\xef\xbf\xbd\xe6\x96\x87\"", R"("\ufffd\u6587")"},
      // The edges of each sequence length: the first and last valid forms beside overlong,
      // surrogate and too large ones.
      {"\xc2\x80\xc1\xbf", "\"\xc2\x80\xef\xbf\xbd\xef\xbf\xbd\"", R"("\u0080\ufffd\ufffd")"},
      {"\xe0\xa0\x80\xe0\x9f\xbf", "\"\xe0\xa0\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       R"("\u0800\ufffd\ufffd\ufffd")"},
      {"\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\"", R"("\ud7ff\ue000")"},
      {"\xf0\x90\x80\x80\xf0\x8f\xbf\xbf", "\"\xf0\x90\x80\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       R"("\ud800\udc00\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\"\xf4\x8f\xbf\xbf\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       R"("\udbff\udfff\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\xe6\x96\x87\xe6", "\"\xef\xbf\xbd\xef\xbf\xbd\xe6\x96\x87\xef\xbf\xbd\"",
       R"("\ufffd\ufffd\u6587\ufffd")"},
  };
  // Each text is written in both modes, because the repair must not depend on the escaping: the
  // same bytes are replaced, and only the spelling of U+FFFD differs.
  for (const auto& [text, as_is, ascii] : cases) {
    EXPECT_EQ(dumps(boost::json::value(text), {.ensure_ascii = false}), as_is);
    EXPECT_EQ(dumps(boost::json::value(text)), ascii);
  }
}

TEST(Dumps, NumbersJsonCannotHoldAreNullWithoutAllowNan) {
  const boost::json::array numbers{1.5, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), std::nan("")};
  EXPECT_EQ(dumps(numbers), "[1.5, Infinity, -Infinity, NaN]");
  // Each such number becomes null in its own place, so the array keeps its four elements.
  EXPECT_EQ(dumps(numbers, {.allow_nan = false}), "[1.5, null, null, null]");
}

}  // namespace
}  // namespace rag::pyjson
