#include "base/py_json.hpp"

#include <gtest/gtest.h>

namespace rag::pyjson {
namespace {

TEST(FloatRepr, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},        {0.1, "0.1"},           {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},       {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {1.5e-7, "1.5e-07"},
      {123456789.125, "123456789.125"}, {0.0, "0.0"}, {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {3.14159, "3.14159"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << text;
}

TEST(RoundHalfEven, TiesGoToEvenOnExactValues) {
  EXPECT_EQ(round_half_even(0.5, 0), 0.0);
  EXPECT_EQ(round_half_even(1.5, 0), 2.0);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 is slightly below in binary
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
}

TEST(Dumps, PythonSeparatorsAndEscapes) {
  boost::json::object o;
  o["a"] = 1;
  o["b"] = boost::json::array{1.0, "x\ny", nullptr, true};
  o["中"] = "文\U0001F600";
  EXPECT_EQ(dumps(o), R"({"a": 1, "b": [1.0, "x\ny", null, true], "\u4e2d": "\u6587\ud83d\ude00"})");
  EXPECT_EQ(dumps(o, {.ensure_ascii = false}), "{\"a\": 1, \"b\": [1.0, \"x\\ny\", null, true], \"中\": \"文\U0001F600\"}");
  EXPECT_EQ(dumps(boost::json::value("\x01\x7f")), "\"\\u0001\x7f\"");
}

}  // namespace
}  // namespace rag::pyjson
