/*
 * Feeds text in the metrics exposition format to parse_exposition and checks what comes back.
 * Accepted lines are compared as whole samples: name, labels, value and optional timestamp.
 * Malformed lines must raise an ExpositionError that names the line, and a longer document checks
 * the kept types and the sums over matching labels.
 */
#include "metrics/exposition_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rag::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One input line and the sample it must give; the last member of expected is the timestamp,
// nullopt when the line has none.
struct SampleCase {
  const char* line;
  Sample expected;
};

TEST(ExpositionParser, ReadsEverySampleShape) {
  const SampleCase cases[] = {
      {"up 1", {"up", {}, 1, std::nullopt}},
      {"rag_x_total{a=\"b\"} 3", {"rag_x_total", {{"a", "b"}}, 3, std::nullopt}},
      {"x{a=\"1\",b=\"2\",} 0.5", {"x", {{"a", "1"}, {"b", "2"}}, 0.5, std::nullopt}},
      {"x { a = \"1\" , b=\"2\" }\t2.5e3", {"x", {{"a", "1"}, {"b", "2"}}, 2500, std::nullopt}},
      {"x{} 7 1700000000000", {"x", {}, 7, 1700000000000}},
      {"x_bucket{le=\"+Inf\"} 4", {"x_bucket", {{"le", "+Inf"}}, 4, std::nullopt}},
      {"x +Inf", {"x", {}, kInf, std::nullopt}},
      {"x -Inf", {"x", {}, -kInf, std::nullopt}},
      {"x -3", {"x", {}, -3, std::nullopt}},
      {"ns:rule_name 1", {"ns:rule_name", {}, 1, std::nullopt}},
      {R"(x{path="a\\b\"c\nd"} 1)", {"x", {{"path", "a\\b\"c\nd"}}, 1, std::nullopt}},
      {"x{v=\"中文, } =\"} 1", {"x", {{"v", "中文, } ="}}, 1, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Exposition parsed = parse_exposition(c.line);
    ASSERT_EQ(parsed.samples.size(), 1u) << c.line;
    EXPECT_EQ(parsed.samples[0], c.expected) << c.line;
  }
  // NaN is unequal even to itself, so it cannot go in the table, which compares with ==.
  EXPECT_TRUE(std::isnan(parse_exposition("x NaN").samples.at(0).value));
}

TEST(ExpositionParser, RefusesMalformedLinesNamingTheLine) {
  for (const char* text :
       {"x", "x abc", "x 1 2 3", "x 1 1.5", "1x 1", "x{a=1} 1", "x{a=\"1\" 1", "x{a=\"1\"", "x{a=\"1\" b=\"2\"} 1",
        "x{a=\"1\",a=\"2\"} 1", "x{a:b=\"1\"} 1", "x{a=\"\\t\"} 1", "# TYPE x", "{a=\"1\"} 1"}) {
    const std::string document = "ok 1\n" + std::string(text) + "\n";
    try {
      parse_exposition(document);
      // Non-fatal, so the remaining malformed lines are still tried after one is wrongly accepted.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ExpositionError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("line 2: ", 0), 0u) << error.what();
    }
  }
}

TEST(ExpositionParser, KeepsTypesSkipsOtherCommentsAndSumsByLabels) {
  const Exposition parsed = parse_exposition(
      "# HELP rag_pages_parsed_total Pages read, by channel.\n"
      "# TYPE rag_pages_parsed_total counter\n"
      "rag_pages_parsed_total{channel=\"local\"} 3\n"
      "\n"
      "# a free comment\n"
      "rag_pages_parsed_total{channel=\"ocr\"} 4\n"
      "  # TYPE rag_search_duration_seconds histogram\n"
      "rag_imports_finished_total{outcome=\"failed\",code=\"a\"} 2\n"
      "rag_imports_finished_total{outcome=\"failed\",code=\"b\"} 5\n"
      "rag_imports_finished_total{outcome=\"completed\",code=\"none\"} 1");
  // The second type comes from an indented comment and has no samples, yet is kept; HELP and free
  // comments leave nothing here.
  EXPECT_EQ(parsed.types, (std::map<std::string, std::string>{{"rag_pages_parsed_total", "counter"},
                                                              {"rag_search_duration_seconds", "histogram"}}));
  EXPECT_EQ(parsed.samples.size(), 5u);
  EXPECT_EQ(parsed.sum("rag_pages_parsed_total"), 7);
  EXPECT_EQ(parsed.sum("rag_pages_parsed_total", {{"channel", "ocr"}}), 4);
  // A sample counts when it carries the given labels, whatever others it has: codes a and b give 2
  // + 5 = 7, and the completed one is left out.
  EXPECT_EQ(parsed.sum("rag_imports_finished_total", {{"outcome", "failed"}}), 7);
  EXPECT_EQ(parsed.sum("rag_imports_finished_total", {{"outcome", "failed"}, {"code", "b"}}), 5);
  // A name without samples sums to zero and does not throw.
  EXPECT_EQ(parsed.sum("rag_absent_total"), 0);
}

}  // namespace
}  // namespace rag::metrics
