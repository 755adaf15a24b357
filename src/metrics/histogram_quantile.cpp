/*
 * Estimates quantiles in two steps: histogram_buckets gathers a family's samples into one
 * cumulative count per bound, and histogram_quantile finds the bucket holding the wanted rank and
 * interpolates within it.
 */
#include "metrics/histogram_quantile.hpp"

#include <algorithm>
#include <cmath>

namespace rag::metrics {

std::optional<double> histogram_quantile(double q, std::vector<Bucket> buckets) {
  std::sort(buckets.begin(), buckets.end(),
            [](const Bucket& a, const Bucket& b) { return a.upper_bound < b.upper_bound; });
  // After sorting, +Inf has to come last; the sign test turns away a list whose last bound is
  // -Inf.
  if (buckets.size() < 2 || !std::isinf(buckets.back().upper_bound) || buckets.back().upper_bound < 0)
    return std::nullopt;
  // Counts read at slightly different moments may dip; a cumulative count never falls.
  for (std::size_t i = 1; i < buckets.size(); ++i)
    buckets[i].cumulative_count = std::max(buckets[i].cumulative_count, buckets[i - 1].cumulative_count);
  const double observations = buckets.back().cumulative_count;
  if (observations <= 0) return std::nullopt;
  q = std::clamp(q, 0.0, 1.0);

  // Take counts 10, 30 and 40 at bounds 1, 2 and +Inf. For q = 0.5 the rank is 20, in the second
  // bucket, giving 1 + (2 - 1) * (10 / 20) = 1.5.
  double rank = q * observations;
  std::size_t b = 0;
  while (b + 1 < buckets.size() && buckets[b].cumulative_count < rank) ++b;
  // In that example q = 0.9 gives rank 36, beyond 30, so the result is 2.
  if (b + 1 == buckets.size()) return buckets[b - 1].upper_bound;
  // The first bucket is taken to start at 0, which cannot work for a bound at or below 0.
  if (b == 0 && buckets[0].upper_bound <= 0) return buckets[0].upper_bound;
  double start = 0;
  double count = buckets[b].cumulative_count;
  if (b > 0) {
    start = buckets[b - 1].upper_bound;
    count -= buckets[b - 1].cumulative_count;
    rank -= buckets[b - 1].cumulative_count;
  }
  return start + (buckets[b].upper_bound - start) * (rank / count);
}

std::vector<Bucket> histogram_buckets(const Exposition& exposition, std::string_view name,
                                      const std::map<std::string, std::string>& match) {
  const std::string bucket_name = std::string(name) + "_bucket";
  std::map<double, double> by_bound;
  for (const Sample& sample : exposition.samples) {
    if (sample.name != bucket_name) continue;
    const auto le = sample.labels.find("le");
    if (le == sample.labels.end() || !sample.has_labels(match)) continue;
    // Keyed by number, so "1" and "1.0" share a bucket; a bound that is not a number is skipped.
    if (const auto bound = parse_sample_value(le->second)) by_bound[*bound] += sample.value;
  }
  std::vector<Bucket> buckets;
  buckets.reserve(by_bound.size());
  for (const auto& [bound, count] : by_bound) buckets.push_back({bound, count});
  return buckets;
}

}  // namespace rag::metrics
