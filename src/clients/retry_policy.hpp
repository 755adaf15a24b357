// The retry rules of the model service clients: a fixed number of attempts with an exponential
// back-off (base × 2^attempt) plus a uniform random jitter between attempts. The embedding and
// rerank clients retry every failure through run_with_retries, each attempt timed and each retry
// counted in the client's request metrics; the OCR client takes the policy's attempts and waits
// into a loop of its own.
#pragma once

#include "base/async.hpp"
#include "metrics/model_request_metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>

namespace rag::clients {

struct RetryPolicy {
  int max_attempts = 1;       //!< the first attempt included; at least 1
  double base_backoff = 0.0;  //!< seconds
  double max_jitter = 0.0;    //!< upper end of the uniform jitter, seconds; 0 for none

  //! Whether attempt `index` (from 0) is the last one allowed.
  bool is_last(int index) const { return index + 1 >= max_attempts; }
  //! Seconds to wait after failed attempt `index` (from 0): base_backoff × 2^index plus a jitter draw.
  double wait_after(int index) const;
};

//! Runs attempt() until it succeeds or max_attempts are used; the last failure propagates.
//! Before each wait, warn(wait_seconds, attempt_number_from_1, failure_text) is called.
template <class Result, class Attempt, class Warn>
boost::asio::awaitable<Result> run_with_retries(const RetryPolicy& policy, Attempt attempt, Warn warn,
                                                metrics::ModelRequestMetrics metrics) {
  for (int index = 0;; ++index) {
    std::string failure_text;
    std::exception_ptr failure;
    try {
      auto request = metrics.start_request();
      Result result = co_await attempt();
      request.succeeded();
      co_return result;
    } catch (const std::exception& error) {
      failure = std::current_exception();
      failure_text = error.what();
    }
    if (policy.is_last(index)) std::rethrow_exception(failure);
    const double wait = policy.wait_after(index);
    warn(wait, index + 1, failure_text);
    metrics.record_retry();
    co_await sleep_for(wait);
  }
}

}  // namespace rag::clients
