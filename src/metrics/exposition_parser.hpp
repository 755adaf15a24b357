// A reader of the Prometheus text exposition format 0.0.4, as a scraper sees it: samples with
// their labels and values, and the declared type of each family. Comments other than TYPE are
// skipped; HELP texts are not kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rag::metrics {

//! A line that does not follow the format; what() names the line number.
class ExpositionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  //!< values unescaped
  double value = 0;                           //!< NaN and ±Inf as written
  std::optional<std::int64_t> timestamp_ms;

  //! True when the labels include every pair of `match`.
  bool has_labels(const std::map<std::string, std::string>& match) const;
  bool operator==(const Sample&) const = default;
};

struct Exposition {
  std::vector<Sample> samples;               //!< in the order written
  std::map<std::string, std::string> types;  //!< family name -> counter, gauge, histogram, ...

  //! The sum of the values of the samples named `name` whose labels include every pair of
  //! `match`; 0 when none does.
  double sum(std::string_view name, const std::map<std::string, std::string>& match = {}) const;
};

//! A sample value as written ("1.5e3", "+Inf", "-Inf", "NaN"), or nullopt.
std::optional<double> parse_sample_value(std::string_view text);

//! Reads a whole exposition; throws ExpositionError at the first line it cannot read.
Exposition parse_exposition(std::string_view text);

}  // namespace rag::metrics
