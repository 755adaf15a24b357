/*
 * Turns a parsed exposition into a few lines of text for a terminal. summarize_status fixes the
 * order of the lines, and the helpers each build one line or one figure from the samples without
 * keeping state. Metrics are found by the names and labels that ServiceMetrics registers, so a
 * rename there has to be repeated here.
 */
#include "metrics/status_summary.hpp"

#include "metrics/histogram_quantile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace rag::metrics {

namespace {

// Sample values are doubles even when they count things; this prints 12.0 as "12".
std::string count_text(double value) { return fmt::format("{:.0f}", value); }

//! "2d 3h", "3h 12m", "12m 5s" or "5s".
std::string uptime_text(double seconds) {
  // A start time later than now, as after a clock change, is shown as "0s". Only the two largest
  // units are kept, so 93784 seconds, which is 1 day, 2 hours, 3 minutes and 4 seconds, reads "1d
  // 2h".
  const auto total = static_cast<long long>(std::max(0.0, seconds));
  const long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, secs = total % 60;
  if (days > 0) return fmt::format("{}d {}h", days, hours);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, secs);
  return fmt::format("{}s", secs);
}

//! Milliseconds below a second, seconds above.
std::string latency_text(double seconds) {
  // For example, 0.0123 gives "12.3 ms" and 1.5 gives "1.50 s".
  return seconds < 1 ? fmt::format("{:.1f} ms", seconds * 1000) : fmt::format("{:.2f} s", seconds);
}

//! "label value" pairs of a family's samples grouped by one label, largest first.
std::vector<std::pair<std::string, double>> by_label(const Exposition& e, std::string_view name,
                                                     const std::string& label,
                                                     const std::map<std::string, std::string>& match = {}) {
  // Samples that differ only in other labels are added together: values 2 and 1 under code a and 5
  // under code b give b 5, then a 3.
  std::map<std::string, double> totals;
  for (const Sample& sample : e.samples) {
    if (sample.name != name || !sample.has_labels(match)) continue;
    const auto it = sample.labels.find(label);
    if (it != sample.labels.end()) totals[it->second] += sample.value;
  }
  std::vector<std::pair<std::string, double>> out;
  // Zero totals are dropped, so a status that no paper has any more is not listed.
  for (const auto& [value, total] : totals)
    if (total > 0) out.emplace_back(value, total);
  // The map delivers labels in alphabetical order and a stable sort keeps that order among equal
  // totals, so the output does not vary between runs.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Argument 0 is the label and 1 the count, so the caller's format decides which comes first: "{1}
// {0}" gives "5 a" and "{0} {1}" gives "a 5". The format is a parameter, hence fmt::runtime; a
// malformed one throws when used.
std::string joined(const std::vector<std::pair<std::string, double>>& parts, const char* format) {
  std::string out;
  for (const auto& [label, value] : parts) {
    if (!out.empty()) out += ", ";
    out += fmt::format(fmt::runtime(format), label, count_text(value));
  }
  return out;
}

std::string library_line(const Exposition& e) {
  const auto statuses = by_label(e, "rag_library_papers", "status");
  std::string line = "library: " + count_text(e.sum("rag_library_papers")) + " papers";
  if (!statuses.empty()) line += " (" + joined(statuses, "{1} {0}") + ")";
  return line + ", " + count_text(e.sum("rag_library_trashed_papers")) + " in the trash, " +
         count_text(e.sum("rag_library_chunks")) + " chunks\n";
}

std::string failures_line(const Exposition& e) {
  // The family also counts runs with other outcomes, so the breakdown and the total must use the
  // same filter to agree.
  const auto codes = by_label(e, "rag_imports_finished_total", "code", {{"outcome", "failed"}});
  const double failed = e.sum("rag_imports_finished_total", {{"outcome", "failed"}});
  std::string line = "failed imports since start: ";
  if (failed == 0) return line + "none\n";
  return line + count_text(failed) + " (" + joined(codes, "{0} {1}") + ")\n";
}

//! "N OCR pages" or "N texts" not sent and the share of lookups that found them.
std::string saving_text(const Exposition& e, const char* cache, const char* unit) {
  const double hits = e.sum("rag_cache_hits_total", {{"cache", cache}});
  const double lookups = hits + e.sum("rag_cache_misses_total", {{"cache", cache}});
  std::string text = count_text(hits) + " " + unit;
  // With 30 hits and 10 misses the share is 75%. Before the first lookup it is left out, which
  // avoids dividing zero by zero.
  if (lookups > 0) text += fmt::format(" ({:.0f}% of lookups)", 100 * hits / lookups);
  return text;
}

std::string search_line(const Exposition& e) {
  std::string line = "searches: " + count_text(e.sum("rag_searches_total")) + " (" +
                     count_text(e.sum("rag_searches_degraded_total")) + " keyword only, " +
                     count_text(e.sum("rag_search_failures_total")) + " failed)";
  const std::vector<Bucket> buckets = histogram_buckets(e, "rag_search_duration_seconds");
  std::string percentiles;
  for (const auto& [name, q] : {std::pair{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}}) {
    // A percentile without an estimate is skipped, and if none has one the line ends without its
    // latency part.
    const auto value = histogram_quantile(q, buckets);
    if (!value) continue;
    percentiles += fmt::format("{}{} {}", percentiles.empty() ? "" : ", ", name, latency_text(*value));
  }
  if (!percentiles.empty()) line += ", latency " + percentiles;
  return line + "\n";
}

}  // namespace

std::string summarize_status(const Exposition& e, std::optional<double> now_seconds) {
  std::string out;
  const bool has_start = std::any_of(e.samples.begin(), e.samples.end(),
                                     [](const Sample& s) { return s.name == "process_start_time_seconds"; });
  // Uptime needs both the start sample and the caller's clock; without either, the summary begins
  // at the library line. A start 3725 seconds ago gives "up: 1h 2m".
  if (has_start && now_seconds) out += "up: " + uptime_text(*now_seconds - e.sum("process_start_time_seconds")) + "\n";
  out += library_line(e);
  out += "imports: " + count_text(e.sum("rag_imports_running")) + " running, " +
         count_text(e.sum("rag_imports_waiting")) + " waiting (limit " + count_text(e.sum("rag_import_limit")) + ")\n";
  out += failures_line(e);
  out += "not sent since start (stored results): " + saving_text(e, "ocr_page", "OCR pages") + ", " +
         saving_text(e, "embedding", "texts to embed") + "\n";
  out += search_line(e);
  return out;
}

}  // namespace rag::metrics
