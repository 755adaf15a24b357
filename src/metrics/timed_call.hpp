// One timed call to something slow (a model service request, a search): when it ends it is
// counted, its duration observed, and it is counted as failed unless it was marked succeeded.
// Ending by leaving scope covers thrown failures and abandoned (cancelled) calls alike.
#pragma once

#include <chrono>

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace rag::metrics {

//! The series a timed call ends in; null members record nothing.
struct CallSeries {
  prometheus::Counter* calls = nullptr;
  prometheus::Counter* failures = nullptr;
  prometheus::Histogram* durations = nullptr;
};

class TimedCall {
 public:
  //! Starts timing now.
  explicit TimedCall(CallSeries series);
  TimedCall(TimedCall&& other) noexcept;
  TimedCall& operator=(TimedCall&&) = delete;
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;
  //! Ends the call as failed unless it already ended.
  ~TimedCall();

  //! Ends the call as a success; later ends are ignored.
  void succeeded() { end(true); }

 private:
  void end(bool ok);

  CallSeries series_;
  std::chrono::steady_clock::time_point started_;
  bool ended_ = false;
};

}  // namespace rag::metrics
