/*
 * Turns each kept report into one write of the progress record. Everything up to joining the
 * paper's lane happens without a suspension, so number and place in the queue are fixed together;
 * the write itself then runs on a worker thread. Throttle state and lanes are kept in separate
 * maps because they end at different times: the first when the paper is popped, the second when
 * its last write has finished.
 */
#include "ingestion/orchestrator/progress_reporter.hpp"

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/fair_semaphore.hpp"
#include "stores/metadata/sqlite_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace rag {

struct ProgressReporter::WriteLane {
  FairSemaphore turn{1};  // FIFO: writes take their turn in the order they were numbered
  int users = 0;          // writes queued or running
};

namespace {

double or_default(double value, double fallback) { return value > 0 ? value : fallback; }

// Maps a share of a stage onto that stage's band of the overall percent: in a band from 10 to 40,
// a ratio of 0.55 gives 26.5, cut to 26. The clamp keeps a step beyond its total from running into
// the next band.
int percent_in_range(PipelineStage stage, double ratio) {
  const double r = std::clamp(ratio, 0.0, 1.0);
  const int low = stage_low(stage);
  return static_cast<int>(low + r * (stage_high(stage) - low));
}

}  // namespace

ProgressReporter::ProgressReporter(std::shared_ptr<SQLiteStore> sqlite, double throttle_interval, double throttle_ratio,
                                   double failed_settle_delay)
    : sqlite_(std::move(sqlite)),
      throttle_interval_(or_default(throttle_interval, kDefaultThrottleInterval)),
      throttle_ratio_(or_default(throttle_ratio, kDefaultThrottleRatio)),
      failed_settle_delay_(or_default(failed_settle_delay, kDefaultFailedSettleDelay)) {}

ProgressReporter::~ProgressReporter() = default;

int ProgressReporter::compute_overall_percent(PipelineStage stage, int step, int total,
                                              std::optional<int> extracted_pages, std::optional<int> total_pages) {
  if (stage == PipelineStage::kDone) return 100;
  if (stage == PipelineStage::kPending) return 0;
  // Page counts take precedence over step and total while parsing, but only when both are given
  // and the total can be divided by.
  if (stage == PipelineStage::kParse && extracted_pages && total_pages && *total_pages > 0)
    return percent_in_range(stage, static_cast<double>(*extracted_pages) / *total_pages);
  if (total > 0) return percent_in_range(stage, static_cast<double>(step) / total);
  return stage_low(stage);
}

boost::asio::awaitable<void> ProgressReporter::emit(const PipelineContext& context, ProgressReport report) {
  const std::string paper_id = context.paper_id;
  const std::string file_path = context.file_path;
  const std::string file_hash = context.file_hash;
  const int percent = report.percent.value_or(
      compute_overall_percent(report.stage, report.step, report.total, report.extracted_pages, report.total_pages));

  // This reference is valid only until the first suspension: pop_state may erase the entry while a
  // write waits.
  PaperState& state = states_[paper_id];
  const double now = clock::unix_seconds();
  if (!report.force) {
    // A report is dropped only when it is both too early and too small a move. With a ratio of
    // 0.01, a total of 500 needs 5 steps, and a total of 40 needs 1 because 0.4 is raised to it. A
    // step falling back, as when a new stage begins, counts as a move too.
    const double threshold = report.total > 0 ? std::max(report.total * throttle_ratio_, 1.0) : 1.0;
    const bool time_passed = now - state.last_time >= throttle_interval_;
    const bool step_moved = std::abs(static_cast<double>(report.step - state.last_step)) >= threshold;
    if (!time_passed && !step_moved) co_return;
  }
  // Dropped reports have returned by now, so the numbers of the kept ones have no gaps.
  state.sequence += 1;
  state.last_time = now;
  state.last_step = report.step;

  ProgressSave save;
  save.stage = std::string(stage_value(report.stage));
  save.error_msg = std::move(report.error_msg);
  save.error_code = error_code_text(report.error_code);
  save.step = report.step;
  save.total = report.total;
  save.event_seq = state.sequence;
  save.stage_detail = std::move(report.stage_detail);
  if (report.extracted_pages) save.extracted_pages = *report.extracted_pages;
  if (report.total_pages) save.total_pages = *report.total_pages;
  save.percent = percent;

  // The lane is taken before the first suspension, so turns follow the sequence numbers.
  auto& slot = lanes_[paper_id];
  if (!slot) slot = std::make_shared<WriteLane>();
  const std::shared_ptr<WriteLane> lane = slot;
  // Counted before waiting, so that a lane with queued writes is not removed by the one that
  // finishes first.
  lane->users += 1;
  // Runs on an exception as well. It is declared before the permit and therefore destroyed after
  // it, so the turn is given back before the lane can be erased.
  struct LaneRelease {
    ProgressReporter* self;
    const std::string& paper_id;
    const std::shared_ptr<WriteLane>& lane;
    ~LaneRelease() {
      if (--lane->users == 0) {
        const auto it = self->lanes_.find(paper_id);
        if (it != self->lanes_.end() && it->second == lane) self->lanes_.erase(it);
      }
    }
  } release_lane{this, paper_id, lane};

  const FairSemaphore::Permit turn = co_await lane->turn.hold();
  // A named closure: GCC 12 destroys a closure temporary twice inside a co_await expression.
  auto write = [store = sqlite_, paper_id, file_path, file_hash, save = std::move(save)] {
    store->save_progress(paper_id, file_path, file_hash, save);
  };
  co_await run_blocking(std::move(write));
}

void ProgressReporter::pop_state(const std::string& paper_id) { states_.erase(paper_id); }

}  // namespace rag
