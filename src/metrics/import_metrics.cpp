/*
 * Translates import events into Prometheus updates. Enum values become array slots for the started
 * and pages counters, and label texts for the finished family; a null series makes its call do
 * nothing.
 */
#include "metrics/import_metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

namespace rag::metrics {

std::string_view label_of(ImportKind kind) {
  switch (kind) {
    case ImportKind::kImport:
      return "import";
    case ImportKind::kReprocess:
      return "reprocess";
    // Covers kResume, and any value outside the enum.
    default:
      return "resume";
  }
}

std::string_view label_of(ImportOutcome outcome) {
  switch (outcome) {
    case ImportOutcome::kCompleted:
      return "completed";
    case ImportOutcome::kFailed:
      return "failed";
    case ImportOutcome::kCancelled:
      return "cancelled";
    case ImportOutcome::kSuperseded:
      return "superseded";
    default:
      return "deleted";
  }
}

std::string_view label_of(PageChannel channel) { return channel == PageChannel::kLocal ? "local" : "ocr"; }

ImportMetrics::ImportMetrics(std::shared_ptr<const prometheus::Registry> registry, ImportSeries series)
    : registry_(std::move(registry)), series_(std::move(series)) {}

void ImportMetrics::record_started(ImportKind kind) const {
  // The enum's numeric value is the slot, so the order of ImportKind must match how the array was
  // filled: kResume uses slot 2.
  if (auto* counter = series_.started[static_cast<std::size_t>(kind)]) counter->Increment();
}

void ImportMetrics::record_finished(ImportOutcome outcome, const std::optional<std::string>& code) const {
  if (!series_.finished) return;
  // A missing code and an empty one both become "none", so they share one series.
  const std::string code_label = code && !code->empty() ? *code : std::string(kNoErrorCode);
  series_.finished->Add({{"outcome", std::string(label_of(outcome))}, {"code", code_label}}).Increment();
}

void ImportMetrics::record_retry() const {
  if (series_.retries) series_.retries->Increment();
}

void ImportMetrics::record_stage(std::string_view stage, double seconds) const {
  if (!series_.stage_durations) return;
  // Add returns the existing histogram for a stage seen before; the bucket bounds matter only when
  // it is first created.
  series_.stage_durations->Add({{"stage", std::string(stage)}}, series_.stage_buckets).Observe(seconds);
}

void ImportMetrics::record_pages(PageChannel channel, int pages) const {
  // Zero or negative page counts are dropped.
  if (auto* counter = series_.pages[static_cast<std::size_t>(channel)]; counter && pages > 0) counter->Increment(pages);
}

}  // namespace rag::metrics
