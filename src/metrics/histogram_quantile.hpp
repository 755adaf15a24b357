// Quantiles estimated from the cumulative buckets of a histogram, the way Prometheus's
// histogram_quantile() estimates them: linear interpolation inside the bucket that holds the
// rank, the highest finite bound when the rank falls in the +Inf bucket.
#pragma once

#include "metrics/exposition_parser.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag::metrics {

//! The observations at or below upper_bound.
struct Bucket {
  double upper_bound = 0;
  double cumulative_count = 0;
};

//! The q-quantile (0 <= q <= 1) of the buckets in any order; nullopt when nothing was observed,
//! no +Inf bucket is present or fewer than two buckets are.
std::optional<double> histogram_quantile(double q, std::vector<Bucket> buckets);

//! The buckets of the histogram family `name` (its name_bucket samples) whose labels include
//! every pair of `match`, series of equal bounds added together.
std::vector<Bucket> histogram_buckets(const Exposition& exposition, std::string_view name,
                                      const std::map<std::string, std::string>& match = {});

}  // namespace rag::metrics
