/*
 * Checks how a quantile is read from cumulative histogram buckets and how such buckets are
 * gathered from a text scrape. The first test hands bucket lists straight to histogram_quantile
 * and compares the value, or its absence. The second parses exposition text and inspects the list
 * of bounds and cumulative counts from histogram_buckets, which is the same form the quantile
 * takes.
 */
#include "metrics/histogram_quantile.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace rag::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct QuantileCase {
  const char* what;
  double q;
  std::vector<Bucket> buckets;
  std::optional<double> expected;
};

TEST(HistogramQuantile, InterpolatesInsideTheBucketOfTheRank) {
  const std::vector<Bucket> even = {{0.1, 10}, {0.2, 20}, {0.4, 40}, {kInf, 40}};
  // The rank is q times the +Inf count, and the value is interpolated linearly within the bucket
  // holding that rank. In the first case rank 5 of 10 lies halfway from 0.1 to 0.2, giving 0.15.
  // In the dipping case the 5 is raised to 10, so rank 10 is reached at the end of the first
  // bucket, 0.1.
  const QuantileCase cases[] = {
      {"middle of the second bucket", 0.5, {{0.1, 0}, {0.2, 10}, {kInf, 10}}, 0.15},
      {"first bucket starts at zero", 0.5, even, 0.2},
      {"inside the first bucket", 0.05, even, 0.02},
      {"the top of the highest finite bucket", 1.0, even, 0.4},
      {"rank in the +Inf bucket gives the highest finite bound", 0.99, {{0.1, 1}, {0.5, 2}, {kInf, 10}}, 0.5},
      {"order of the buckets does not matter", 0.5, {{kInf, 10}, {0.2, 10}, {0.1, 0}}, 0.15},
      {"a dipping count is lifted", 0.5, {{0.1, 10}, {0.2, 5}, {0.3, 20}, {kInf, 20}}, 0.1},
      {"q above 1 is clamped", 2.0, even, 0.4},
      {"a bucket at or below zero is its own bound", 0.1, {{-1, 5}, {0, 8}, {kInf, 10}}, -1},
      {"nothing observed", 0.5, {{0.1, 0}, {kInf, 0}}, std::nullopt},
      {"no +Inf bucket", 0.5, {{0.1, 1}, {0.2, 2}}, std::nullopt},
      {"only one bucket", 0.5, {{kInf, 3}}, std::nullopt},
      {"no buckets", 0.5, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = histogram_quantile(c.q, c.buckets);
    // Ends the test on a mismatch, so both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) EXPECT_NEAR(*got, *c.expected, 1e-12) << c.what;
  }
}

TEST(HistogramQuantile, BucketsOfMatchingSeriesAreAddedByBound) {
  const Exposition exposition = parse_exposition(
      "h_bucket{s=\"a\",le=\"0.1\"} 1\n"
      "h_bucket{s=\"a\",le=\"+Inf\"} 2\n"
      "h_bucket{s=\"b\",le=\"0.1\"} 3\n"
      "h_bucket{s=\"b\",le=\"+Inf\"} 5\n"
      "h_sum{s=\"b\"} 9\n"
      "other_bucket{le=\"0.1\"} 100\n");
  // Counts are added per bound across both values of s: 1 + 3 = 4 at 0.1 and 2 + 5 = 7 at +Inf.
  // The h_sum and other_bucket lines must not leak in.
  const auto all = histogram_buckets(exposition, "h");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].upper_bound, 0.1);
  EXPECT_EQ(all[0].cumulative_count, 4);
  EXPECT_EQ(all[1].upper_bound, kInf);
  EXPECT_EQ(all[1].cumulative_count, 7);
  const auto only_b = histogram_buckets(exposition, "h", {{"s", "b"}});
  ASSERT_EQ(only_b.size(), 2u);
  EXPECT_EQ(only_b[0].cumulative_count, 3);
  EXPECT_TRUE(histogram_buckets(exposition, "missing").empty());
}

}  // namespace
}  // namespace rag::metrics
