// What the hybrid retriever records: every search, timed and counted as failed when it fails,
// and the searches answered by the keyword channel alone because the embedding service
// failed. A default-made recorder records nothing, for retrievers made outside the service.
#pragma once

#include "metrics/timed_call.hpp"

#include <memory>

namespace prometheus {
class Registry;
}

namespace rag::metrics {

class SearchMetrics {
 public:
  SearchMetrics() = default;
  //! Records into the given series of a registry that the recorder keeps alive.
  SearchMetrics(std::shared_ptr<const prometheus::Registry> registry, CallSeries searches,
                prometheus::Counter* degraded);

  //! Times one search from now (see TimedCall).
  TimedCall start_search() const { return TimedCall(searches_); }
  //! Counts one search answered without its dense channel.
  void record_degraded() const;

 private:
  std::shared_ptr<const prometheus::Registry> registry_;  //!< owns the series below
  CallSeries searches_;
  prometheus::Counter* degraded_ = nullptr;
};

}  // namespace rag::metrics
