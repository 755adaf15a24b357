// PipelineOrchestrator: owns the running of imports. The start operations check a request,
// prepare the paper's records and launch a background run on the event loop; a run takes a
// permit of the import limit, runs the working stages over one context with progress
// reports, and on failure records it, rolls the paper's index data back and retries once
// from the failed stage when the error code allows.
#pragma once

#include "base/fair_semaphore.hpp"
#include "ingestion/orchestrator/progress_config.hpp"
#include "ingestion/orchestrator/progress_reporter.hpp"
#include "ingestion/stage_operations.hpp"
#include "metrics/import_metrics.hpp"
#include "pipeline_types/errors.hpp"
#include "stores/metadata/deployment_paths.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace rag {

class SQLiteStore;

//! Optional fields of a new paper record.
struct ImportMetadata {
  std::optional<std::string> title{};
  std::optional<std::string> authors{};
  std::optional<std::int64_t> year{};
};

//! What the orchestrator reads of the configuration, and where stored file paths point.
struct OrchestratorSettings {
  ProgressConfig progress;
  int max_concurrent_imports = 5;
  DeploymentPaths deployment;
  //! Why the indexes cannot take a paper now (nullopt when they can); every start operation asks
  //! it first and is refused with its answer before anything is changed. Unset: never refused.
  std::function<std::optional<std::string>()> index_refusal{};
  //! How often a failure the store refused (a full disk) is tried again until it is written.
  std::chrono::milliseconds held_failure_retry{5000};
};

class PipelineOrchestrator {
 public:
  //! The import limit is settings.max_concurrent_imports, at least 1 (a warning below that).
  PipelineOrchestrator(std::shared_ptr<StageOperations> stages, std::shared_ptr<SQLiteStore> sqlite,
                       const OrchestratorSettings& settings, metrics::ImportMetrics metrics = {});
  ~PipelineOrchestrator();
  PipelineOrchestrator(const PipelineOrchestrator&) = delete;
  PipelineOrchestrator& operator=(const PipelineOrchestrator&) = delete;

  //! Imports a stored file as a new paper; returns its id once the run is launched. Throws
  //! ImportFileMissing, ImportRefused, or whatever the store or the file system raises.
  boost::asio::awaitable<std::string> start_import(std::string file_path,
                                                   std::optional<std::string> original_filename = std::nullopt,
                                                   bool force_reimport = false, ImportMetadata metadata = {});
  //! Re-runs every stage of an existing paper under its id; throws ImportRefused.
  boost::asio::awaitable<std::string> start_reprocess(std::string paper_id);
  //! Continues a paper's import from the stage where it stopped; throws ImportRefused.
  boost::asio::awaitable<std::string> start_resume(std::string paper_id);

  //! True while a run of the paper is registered and has not ended.
  bool is_running(const std::string& paper_id) const;
  //! True while any run is registered and has not ended.
  bool any_running() const;
  //! Cancels every running import (shutdown); cancelled runs stay resumable.
  void cancel_all();

  ProgressReporter& reporter() { return reporter_; }
  std::size_t import_limit() const { return import_limit_size_; }
  //! Runs holding a permit of the import limit.
  std::size_t imports_running() const { return import_limit_size_ - import_limit_.available(); }
  //! Runs waiting for a permit.
  std::size_t imports_waiting() const { return import_limit_.waiting(); }

  //! Position of a stage text in the working order; 0 for any other text.
  static int stage_position(std::string_view text);

  //! A run's failure that the store refused to take (a full disk), as its progress record
  //! would hold it; it is written by a timer that tries again while any is held, or by the next
  //! start of any import, whichever first finds the store writable.
  struct HeldFailure {
    std::string message;
    std::optional<ErrorCode> code;
    std::string stage_detail;  //!< the stage the run failed in
  };
  //! The failure held for the paper, if its run ended while the store took no writes.
  std::optional<HeldFailure> held_failure(const std::string& paper_id) const;

 private:
  struct RunTask;
  struct Run;
  struct HeldFailureRetry;
  //! How a run ended, when it ended without an exception.
  struct RunEnd {
    metrics::ImportOutcome outcome = metrics::ImportOutcome::kCompleted;
    std::optional<ErrorCode> code{};  //!< the last failure's error code
  };

  //! Removes the stored copy of a failed paper that a new import of the same file replaced,
  //! unless it is the new import's own file or lies outside the uploads directory.
  void remove_superseded_copy(const std::filesystem::path& old_copy, const std::filesystem::path& new_copy) const;
  //! Throws ImportRefused with index_refusal's answer when it gives one.
  void refuse_when_indexes_closed() const;
  //! Registers and starts the background run of ctx from start_position.
  void launch(const boost::asio::any_io_executor& executor, std::shared_ptr<PipelineContext> ctx, int start_position,
              std::optional<std::string> task_id);
  //! One permit, attempt 1 and at most one automatic retry.
  boost::asio::awaitable<RunEnd> background_run(std::shared_ptr<Run> run);
  //! Holds a failure that could not be written, so that the run still ends and its stream with it.
  boost::asio::awaitable<void> hold_failure(const PipelineContext& ctx, std::string message,
                                            std::optional<ErrorCode> code, std::string write_failure);
  //! Writes the held failures the store now takes; the others stay held.
  boost::asio::awaitable<void> write_held_failures();
  //! Tries the held failures again every held_failure_retry_ until none is left (or cancel_all).
  boost::asio::awaitable<void> retry_held_failures(std::shared_ptr<HeldFailureRetry> retry);
  //! Records a failed attempt and rolls it back; returns false when the run must end.
  boost::asio::awaitable<bool> handle_failure(Run& run, int attempt, const std::string& message,
                                              const std::optional<ErrorCode>& code);
  //! One attempt: the stages from run.position on, then the paper marked completed.
  boost::asio::awaitable<void> run_stages(Run& run);
  //! Runs the stage at position; a failure is reported ("failed", the stage, its code) and rethrown.
  boost::asio::awaitable<void> run_stage_operation(PipelineContext& ctx, int position, const StageCallbacks& callbacks);
  //! Records a stage that ran to its end: its duration and, for parse, the pages by channel.
  void record_stage_end(const PipelineContext& ctx, int position, std::chrono::steady_clock::duration elapsed) const;
  //! Reports through the reporter unless the paper was replaced (see paper_presence.hpp).
  boost::asio::awaitable<void> report(const PipelineContext& ctx, ProgressReport report);
  //! A stage callback's report: dropped once the callback was withdrawn (active false).
  boost::asio::awaitable<void> report_if_active(std::shared_ptr<PipelineContext> ctx, std::shared_ptr<bool> active,
                                                ProgressReport report);
  //! How a run ends whose paper was cleared: replaced by a re-import, or deleted for good.
  RunEnd gone_end(const std::string& paper_id, const std::optional<ErrorCode>& code);
  //! The completion hook of a launched task.
  void on_task_end(const std::string& paper_id, const std::shared_ptr<RunTask>& task, const std::exception_ptr& error,
                   const RunEnd& end);
  //! A context built from a paper record (reprocess, resume).
  PipelineContext context_from_paper(const boost::json::object& paper) const;

  std::map<std::string, HeldFailure> held_failures_;  // by paper id; event loop only
  std::shared_ptr<StageOperations> stages_;
  std::shared_ptr<SQLiteStore> sqlite_;
  DeploymentPaths deployment_;
  std::function<std::optional<std::string>()> index_refusal_;  //!< may be empty
  metrics::ImportMetrics metrics_;
  ProgressReporter reporter_;
  std::size_t import_limit_size_;
  //! The import limit; permits in arrival order. Event loop only.
  FairSemaphore import_limit_;
  //! Held by a start (import, reprocess, resume) from its checks to its launch, so that the
  //! checks of one hold while its records are written off the event loop. Event loop only.
  FairSemaphore start_lock_{1};
  //! Paper id -> the task of its current run. Event loop only.
  std::map<std::string, std::shared_ptr<RunTask>> tasks_;
  //! Papers a re-import cleared while their run was going; any other paper that disappears
  //! under its run was deleted for good. Event loop only.
  std::set<std::string> replaced_;
  std::chrono::milliseconds held_failure_retry_;
  //! The loop of retry_held_failures, shared with it so that its end never needs the orchestrator.
  std::shared_ptr<HeldFailureRetry> held_retry_;
};

}  // namespace rag
