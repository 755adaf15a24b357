/*
 * Times a call on the monotonic clock, which system time changes do not disturb, and records it
 * once, at whichever end comes first.
 */
#include "metrics/timed_call.hpp"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>

namespace rag::metrics {

TimedCall::TimedCall(CallSeries series) : series_(series), started_(std::chrono::steady_clock::now()) {}

// Marking the source as ended keeps its destructor from recording the same call a second time.
TimedCall::TimedCall(TimedCall&& other) noexcept
    : series_(other.series_), started_(other.started_), ended_(other.ended_) {
  other.ended_ = true;
}

TimedCall::~TimedCall() { end(false); }

void TimedCall::end(bool ok) {
  if (ended_) return;
  ended_ = true;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  if (series_.calls) series_.calls->Increment();
  if (!ok && series_.failures) series_.failures->Increment();
  if (series_.durations) series_.durations->Observe(elapsed.count());
}

}  // namespace rag::metrics
