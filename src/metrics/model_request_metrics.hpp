// What the client of one outside model service (embeddings, OCR, rerank) records: every
// request it sends, timed and counted as failed when it fails, and every retry it makes after
// a failure. A default-made recorder records nothing, for clients made outside the service.
#pragma once

#include "metrics/timed_call.hpp"

#include <memory>
#include <string_view>

namespace prometheus {
class Registry;
}

namespace rag::metrics {

enum class ModelService { kEmbedding, kOcr, kRerank };

//! The label value of a service: "embedding", "ocr" or "rerank".
std::string_view label_of(ModelService service);

class ModelRequestMetrics {
 public:
  ModelRequestMetrics() = default;
  //! Records into the given series of a registry that the recorder keeps alive.
  ModelRequestMetrics(std::shared_ptr<const prometheus::Registry> registry, CallSeries requests,
                      prometheus::Counter* retries);

  //! Times one request from now (see TimedCall).
  TimedCall start_request() const { return TimedCall(requests_); }
  //! Counts one retry of a failed request.
  void record_retry() const;

 private:
  std::shared_ptr<const prometheus::Registry> registry_;  //!< owns the series below
  CallSeries requests_;
  prometheus::Counter* retries_ = nullptr;
};

}  // namespace rag::metrics
