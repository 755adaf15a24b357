/*
 * Stores the recorder's share of the registry beside raw pointers into it, and skips the degraded
 * count when no counter was given.
 */
#include "metrics/search_metrics.hpp"

#include <prometheus/counter.h>

namespace rag::metrics {

SearchMetrics::SearchMetrics(std::shared_ptr<const prometheus::Registry> registry, CallSeries searches,
                             prometheus::Counter* degraded)
    : registry_(std::move(registry)), searches_(searches), degraded_(degraded) {}

void SearchMetrics::record_degraded() const {
  if (degraded_) degraded_->Increment();
}

}  // namespace rag::metrics
