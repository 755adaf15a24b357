/*
 * Names the model services for metric labels and counts retries into a counter that may be null.
 */
#include "metrics/model_request_metrics.hpp"

#include <prometheus/counter.h>

namespace rag::metrics {

std::string_view label_of(ModelService service) {
  switch (service) {
    case ModelService::kEmbedding:
      return "embedding";
    case ModelService::kOcr:
      return "ocr";
    // Any service other than the two above is labelled "rerank".
    default:
      return "rerank";
  }
}

ModelRequestMetrics::ModelRequestMetrics(std::shared_ptr<const prometheus::Registry> registry, CallSeries requests,
                                         prometheus::Counter* retries)
    : registry_(std::move(registry)), requests_(requests), retries_(retries) {}

void ModelRequestMetrics::record_retry() const {
  // Without a counter the retry goes unrecorded.
  if (retries_) retries_->Increment();
}

}  // namespace rag::metrics
