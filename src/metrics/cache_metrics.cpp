/*
 * Adds cache hits and misses to two Prometheus counters, either of which may be null.
 */
#include "metrics/cache_metrics.hpp"

#include <prometheus/counter.h>

namespace rag::metrics {

std::string_view label_of(CacheName cache) { return cache == CacheName::kOcrPage ? "ocr_page" : "embedding"; }

CacheMetrics::CacheMetrics(std::shared_ptr<const prometheus::Registry> registry, prometheus::Counter* hits,
                           prometheus::Counter* misses)
    : registry_(std::move(registry)), hits_(hits), misses_(misses) {}

void CacheMetrics::record_lookups(std::size_t hits, std::size_t misses) const {
  // A batch of 5 hits and 0 misses adds 5 to hits_ and leaves misses_ untouched.
  if (hits_ && hits > 0) hits_->Increment(static_cast<double>(hits));
  if (misses_ && misses > 0) misses_->Increment(static_cast<double>(misses));
}

}  // namespace rag::metrics
