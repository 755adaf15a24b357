// ProgressReporter: turns the orchestrator's stage reports into writes of the paper's
// progress record. It computes the overall percent, numbers each paper's kept reports,
// drops unforced reports that come too close together, and applies each paper's writes on a
// worker thread in the order of their numbers.
#pragma once

#include "ingestion/orchestrator/progress_config.hpp"
#include "ingestion/types.hpp"
#include "pipeline_types/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rag {

class SQLiteStore;
class FairSemaphore;

//! One report of a running import.
struct ProgressReport {
  PipelineStage stage = PipelineStage::kPending;
  std::optional<int> percent{};  //!< computed from the stage and counts when absent
  int step = 0;
  int total = 0;
  std::optional<std::string> stage_detail{};
  bool force = false;  //!< forced reports bypass the throttle
  std::optional<std::string> error_msg{};
  std::optional<ErrorCode> error_code{};
  std::optional<int> extracted_pages{};
  std::optional<int> total_pages{};
};

class ProgressReporter {
 public:
  static constexpr double kDefaultThrottleInterval = ProgressConfig{}.throttle_interval;
  static constexpr double kDefaultThrottleRatio = ProgressConfig{}.throttle_ratio;
  static constexpr double kDefaultFailedSettleDelay = ProgressConfig{}.failed_settle_delay;

  //! Settings of 0 or less take their defaults.
  ProgressReporter(std::shared_ptr<SQLiteStore> sqlite, double throttle_interval, double throttle_ratio,
                   double failed_settle_delay);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  //! Keeps or drops the report; a kept one is written to the paper's progress record.
  //! Returns when the report was dropped or its write has finished. Event loop only.
  boost::asio::awaitable<void> emit(const PipelineContext& context, ProgressReport report);
  //! Forgets the paper's state: its next kept report starts a new sequence at 1.
  void pop_state(const std::string& paper_id);

  //! How long the orchestrator waits after writing a failure.
  double failed_settle_delay() const { return failed_settle_delay_; }
  double throttle_interval() const { return throttle_interval_; }
  double throttle_ratio() const { return throttle_ratio_; }

  //! The overall percent of a stage report, truncated toward zero.
  static int compute_overall_percent(PipelineStage stage, int step, int total, std::optional<int> extracted_pages,
                                     std::optional<int> total_pages);

 private:
  struct PaperState {
    double last_time = 0.0;
    std::int64_t last_step = -1;
    std::int64_t sequence = 0;
  };
  //! Serializes one paper's writes in the order they were numbered.
  struct WriteLane;

  std::shared_ptr<SQLiteStore> sqlite_;
  double throttle_interval_;
  double throttle_ratio_;
  double failed_settle_delay_;
  //! Per-paper throttle and sequence; touched on the event loop only.
  std::map<std::string, PaperState> states_;
  //! Per-paper write lanes, alive while a write of the paper is queued or running; they
  //! outlive pop_state so a new sequence never overtakes the old one's last writes.
  std::map<std::string, std::shared_ptr<WriteLane>> lanes_;
};

}  // namespace rag
