/*
 * Runs paper imports as background coroutines. The start operations check a request under one
 * start lock, write the initial records and pass a context to launch, which returns without
 * waiting for the run. background_run then waits for an import permit, takes the paper through the
 * working stages and hands a failure to handle_failure, which can allow a second attempt. A
 * failure that the store will not take is held in memory and written later. The tables of tasks,
 * replaced papers and held failures have no lock of their own, so they must be touched on the
 * event loop and never inside a run_blocking job.
 */
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>

#include "base/async.hpp"
#include "base/change_signals.hpp"
#include "base/crash_point.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "ingestion/orchestrator/import_refusal.hpp"
#include "ingestion/orchestrator/rollback.hpp"
#include "ingestion/paper_presence.hpp"
#include "pipeline_types/errors.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/sqlite/storage_full.hpp"

namespace rag {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The code a failure carries; a full disk is named as such whatever raised it.
std::optional<ErrorCode> failure_code(const std::exception& error) {
  return is_storage_full(error) ? std::optional(ErrorCode::kStorageFull) : error_code_of(error);
}

//! The operation of the stage executor that performs the working stage at position.
asio::awaitable<void> call_stage(StageOperations& stages, int position, PipelineContext& ctx,
                                 const StageCallbacks& callbacks) {
  // The case numbers must follow the order of kWorkingStages, because reports and metrics look up
  // the stage name in that table by the same position. The default branch takes position 4, the
  // last stage.
  switch (position) {
    case 0:
      return stages.run_parse(ctx, callbacks);
    case 1:
      return stages.run_clean(ctx, callbacks);
    case 2:
      return stages.run_chunk(ctx, callbacks);
    case 3:
      return stages.run_embed(ctx, callbacks);
    default:
      return stages.run_index(ctx, callbacks);
  }
}

//! Ends a run whose paper was cleared (a re-import of its file, or a permanent delete): nothing
//! more is written for it.
struct PaperGone {};

// With a limit of 0 the semaphore would have no permit to give and each run would wait in hold()
// for good, so 0 or -2 becomes 1, while 3 stays 3.
std::size_t checked_limit(int configured) {
  if (configured < 1) {
    log::larkspur().warn("max_concurrent_imports={} < 1，已兜底为 1（避免死锁）", configured);
    return 1;
  }
  return static_cast<std::size_t>(configured);
}

// An exception_ptr can be inspected only by rethrowing it. The rag:: qualifier in the handler is
// needed, since an unqualified call would find this function, which hides the one taking a
// std::exception.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return rag::is_cancellation(e);
  } catch (...) {
    return false;
  }
}

// For example "a/b.pdf" gives "b.pdf"; an empty path gives an empty string.
std::string last_component(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

//! A launched task: its cancellation and whether it has ended.
struct PipelineOrchestrator::RunTask {
  asio::cancellation_signal cancel;
  bool finished = false;
};

//! Whether the loop retrying held failures runs, and its cancellation.
struct PipelineOrchestrator::HeldFailureRetry {
  asio::cancellation_signal cancel;  //!< emitted by cancel_all, on the event loop
  bool running = false;
  bool orchestrator_gone = false;  //!< set by the destructor: the loop must not touch it again
};

//! The state of one background run, shared by its attempts.
struct PipelineOrchestrator::Run {
  std::shared_ptr<PipelineContext> ctx;
  int position = 0;  //!< where the next attempt starts reporting
  //! How many stages' products the context holds. A resumed run starts with none, so the
  //! stages before its start position are run again, unreported; a retry keeps attempt 1's.
  int products_ready = 0;
  std::optional<std::string> task_id;  //!< the import log, for start_import runs only
};

// reporter_ is built from the member sqlite_, as the parameter has been moved from by then, and
// import_limit_ from import_limit_size_. Members are initialised in declaration order, so the
// class must declare sqlite_ before reporter_ and import_limit_size_ before import_limit_.
PipelineOrchestrator::PipelineOrchestrator(std::shared_ptr<StageOperations> stages, std::shared_ptr<SQLiteStore> sqlite,
                                           const OrchestratorSettings& settings, metrics::ImportMetrics metrics)
    : stages_(std::move(stages)),
      sqlite_(std::move(sqlite)),
      deployment_(settings.deployment),
      index_refusal_(settings.index_refusal),
      metrics_(std::move(metrics)),
      reporter_(sqlite_, settings.progress.throttle_interval, settings.progress.throttle_ratio,
                settings.progress.failed_settle_delay),
      import_limit_size_(checked_limit(settings.max_concurrent_imports)),
      import_limit_(import_limit_size_),
      held_failure_retry_(settings.held_failure_retry),
      held_retry_(std::make_shared<HeldFailureRetry>()) {}

// The retry loop shares ownership of this state, so the flag is still readable after the
// orchestrator is gone. The loop tests it after each wait, before it uses a member.
PipelineOrchestrator::~PipelineOrchestrator() { held_retry_->orchestrator_gone = true; }

void PipelineOrchestrator::remove_superseded_copy(const fs::path& old_copy, const fs::path& new_copy) const {
  // Only a stored copy goes, never a file of the user's that a path import named in place.
  if (old_copy.parent_path().lexically_normal() != deployment_.uploads_dir().lexically_normal()) return;
  std::error_code ec;
  // When the user imports the stored copy itself again, both paths name one file, which the new
  // paper needs. The error_code overloads keep a missing old copy from throwing: equivalent then
  // returns false and remove does nothing.
  if (fs::equivalent(old_copy, new_copy, ec)) return;
  fs::remove(old_copy, ec);
}

int PipelineOrchestrator::stage_position(std::string_view text) {
  for (std::size_t i = 0; i < kWorkingStages.size(); ++i)
    if (stage_value(kWorkingStages[i]) == text) return static_cast<int>(i);
  // Text that matches no working stage, such as "pending", "failed" or "", counts as the first
  // stage, so the caller starts from the beginning instead of failing.
  return 0;
}

// A run still waiting for its import permit counts as running too, since launch enters it in the
// table before the coroutine gets that far.
bool PipelineOrchestrator::is_running(const std::string& paper_id) const {
  const auto it = tasks_.find(paper_id);
  return it != tasks_.end() && !it->second->finished;
}

bool PipelineOrchestrator::any_running() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& entry) { return !entry.second->finished; });
}

void PipelineOrchestrator::cancel_all() {
  // A copy: a run that ends at once removes its own entry from the table.
  std::vector<std::shared_ptr<RunTask>> running;
  for (const auto& [paper_id, task] : tasks_) running.push_back(task);
  for (const auto& task : running) task->cancel.emit(asio::cancellation_type::terminal);
  held_retry_->cancel.emit(asio::cancellation_type::terminal);
}

// Fills in only the identity and file data from the paper's row. The context holds no stage
// products, which is why a run started from it has products_ready at 0.
PipelineContext PipelineOrchestrator::context_from_paper(const json::object& paper) const {
  PipelineContext ctx;
  ctx.paper_id = string_member(paper, "paper_id");
  const std::string stored = string_member(paper, "file_path");
  // An empty stored path stays empty instead of being resolved into some path that the paper never
  // named.
  ctx.file_path = stored.empty() ? std::string() : deployment_.resolve(stored).string();
  ctx.file_name = last_component(stored);
  ctx.file_hash = string_member(paper, "file_hash");
  ctx.file_size = int64_member(paper, "file_size");
  return ctx;
}

void PipelineOrchestrator::refuse_when_indexes_closed() const {
  // The callback is optional; without one, no start is refused here. With one, a returned reason
  // becomes the refusal's message.
  if (!index_refusal_) return;
  if (auto reason = index_refusal_()) throw ImportRefused(*reason);
}

asio::awaitable<std::string> PipelineOrchestrator::start_import(std::string file_path,
                                                                std::optional<std::string> original_filename,
                                                                bool force_reimport, ImportMetadata metadata) {
  // Held failures are written first so that the duplicate check below can see such a paper as
  // "failed" and let it be imported again, instead of refusing it for the status it had before.
  co_await write_held_failures();
  const fs::path absolute = deployment_.resolve(file_path);
  if (!fs::is_regular_file(absolute)) throw ImportFileMissing(file_path);
  refuse_when_indexes_closed();
  auto hash_file = [absolute] { return compute_file_hash(absolute); };  // named: see ProgressReporter::emit
  // Hashing reads the file on the worker pool and before the start lock is taken, so a large file
  // holds up neither the event loop nor other starts.
  const std::string file_hash = co_await run_blocking(std::move(hash_file));
  const auto file_size = static_cast<std::int64_t>(fs::file_size(absolute));

  const std::string display_name =
      original_filename && !original_filename->empty() ? *original_filename : last_component(file_path);
  // From the look-up by content to the new paper's record, no other start comes between.
  const FairSemaphore::Permit starting = co_await start_lock_.hold();
  // A paper with the same content has three outcomes: in the recycle bin it is refused whatever
  // its status, with any status but "failed" it is refused as a duplicate, and when failed it is
  // cleared and the file goes on as a new paper with a new id.
  if (const auto existing = sqlite_->find_by_hash(file_hash); existing && !force_reimport) {
    const json::value* deleted_at = existing->if_contains("deleted_at");
    const std::string old_id = string_member(*existing, "paper_id");
    if (deleted_at && !deleted_at->is_null())
      throw ImportRefused("重复文件: " + display_name + " (已在回收站,如需恢复请去回收站还原)", old_id);
    if (string_member(*existing, "status") != "failed")
      throw ImportRefused("重复文件: " + display_name + " (已导入成功,无需重复导入)", old_id);
    // The old path is read before the clean-up, and its file is removed only after the clean-up
    // has succeeded, so an exception there leaves the old paper's file in place.
    const fs::path old_copy = deployment_.resolve(string_member(*existing, "file_path"));
    log::larkspur().info("重新导入失败论文: 清理旧记录 paper={}", old_id);
    // A run of the old paper may still be going (its automatic retry): it ends as replaced.
    if (is_running(old_id)) replaced_.insert(old_id);
    co_await run_blocking([&] { cleanup_for_reimport(*stages_, *sqlite_, old_id); });
    remove_superseded_copy(old_copy, absolute);
  }
  // A forced request skips the block above, so it arrives here without any existing paper having
  // been cleared.
  if (force_reimport) throw ImportRefused("强制重导已禁用，请使用重处理入口保留现有论文引用");

  NewPaper paper;
  paper.title = metadata.title.value_or("");
  paper.authors = metadata.authors.value_or("");
  paper.year = metadata.year;
  // The path is stored as it was given and resolved again through deployment_ whenever it is
  // needed, as in context_from_paper; only the context gets the resolved path.
  paper.file_path = file_path;
  paper.file_hash = file_hash;
  paper.file_size = file_size;
  paper.status = "pending";
  // One worker job writes the three records in this order because the progress record and the log
  // both need the id that add_paper returns. The log is created without a paper and linked to it
  // by the update.
  auto record_paper = [&] {
    std::string id = sqlite_->add_paper(paper);
    sqlite_->save_progress(id, file_path, file_hash, ProgressSave{.stage = "pending"});
    std::string task = sqlite_->create_import_log(file_path, last_component(file_path));
    sqlite_->update_import_log(task, ImportLogUpdate{.paper_id = id});
    return std::pair{std::move(id), std::move(task)};
  };
  const auto [paper_id, task_id] = co_await run_blocking(std::move(record_paper));

  auto ctx = std::make_shared<PipelineContext>();
  ctx->paper_id = paper_id;
  ctx->file_path = absolute.string();
  ctx->file_name = display_name;
  ctx->file_hash = file_hash;
  ctx->file_size = file_size;

  metrics_.record_started(metrics::ImportKind::kImport);
  // Position 0 with a task id: this is the one start operation whose run also updates an import
  // log. The start lock is released when this coroutine returns, not when the run ends.
  launch(co_await asio::this_coro::executor, std::move(ctx), 0, task_id);
  co_return paper_id;
}

asio::awaitable<std::string> PipelineOrchestrator::start_reprocess(std::string paper_id) {
  co_await write_held_failures();
  held_failures_.erase(paper_id);  // a failure still unwritten is superseded by the new run
  const FairSemaphore::Permit starting = co_await start_lock_.hold();
  const auto paper = sqlite_->get_paper(paper_id);
  if (!paper) throw ImportRefused("论文不存在: " + paper_id);
  const std::string stored = string_member(*paper, "file_path");
  if (stored.empty() || !fs::is_regular_file(deployment_.resolve(stored)))
    throw ImportRefused("文件不存在,无法重新解析: " + stored);
  // Tested under the start lock, after which no other start can launch a run for this paper until
  // this one has entered its own in the table.
  if (is_running(paper_id)) throw ImportRefused("论文正在导入，无法重复启动重处理");
  refuse_when_indexes_closed();

  auto clear_paper = [&] {
    // The chunk count goes to 0 only when the removal reports success; otherwise it stays as it
    // was, since entries may still be in an index.
    if (remove_paper_index_data(*stages_, paper_id, "reprocess 清理 vector_store 失败 paper={}: {}",
                                "reprocess 清理 BM25 失败 paper={}: {}")) {
      sqlite_->update_chunk_count(paper_id, 0);
    }
    // The row is blanked and not deleted, so the paper keeps its id and references to it stay
    // valid while the stages fill it in again.
    sqlite_->update_paper(paper_id, json::object{{"title", ""},
                                                 {"authors", ""},
                                                 {"year", nullptr},
                                                 {"abstract", ""},
                                                 {"keywords", json::array{}},
                                                 {"status", "pending"}});
    sqlite_->save_progress(paper_id, stored, string_member(*paper, "file_hash"), ProgressSave{.stage = "pending"});
  };
  co_await run_blocking(std::move(clear_paper));

  // Built from the row as read before the clearing. The job above does not change the path, hash
  // and size that are taken from it.
  auto ctx = std::make_shared<PipelineContext>(context_from_paper(*paper));
  metrics_.record_started(metrics::ImportKind::kReprocess);
  launch(co_await asio::this_coro::executor, ctx, 0, std::nullopt);
  log::larkspur().info("reprocess 启动: paper={} file={}", paper_id, stored);
  co_return paper_id;
}

asio::awaitable<std::string> PipelineOrchestrator::start_resume(std::string paper_id) {
  co_await write_held_failures();
  held_failures_.erase(paper_id);  // a failure still unwritten is superseded by the new run
  const FairSemaphore::Permit starting = co_await start_lock_.hold();
  const auto paper = sqlite_->get_paper(paper_id);
  if (!paper) throw ImportRefused("论文不存在: " + paper_id);
  if (is_running(paper_id)) throw ImportRefused("论文正在导入，无法重复启动恢复");
  refuse_when_indexes_closed();
  const auto progress = sqlite_->get_progress(paper_id);
  if (!progress) throw ImportRefused("无进度记录: " + paper_id);

  auto ctx = std::make_shared<PipelineContext>(context_from_paper(*paper));
  const std::string detail = string_member(*progress, "stage_detail");
  // A failed record has "failed" as its stage and the working stage in stage_detail, so the detail
  // is preferred. Detail naming the third stage gives position 2; an empty detail falls back to
  // the stage itself, and "failed" there gives 0.
  const int position = stage_position(detail.empty() ? string_member(*progress, "stage") : detail);
  // Replaces the failed record before the launch, so that a run waiting for its permit already
  // shows the stage it will resume at and not the old failure.
  auto save_resumed = [&] {
    sqlite_->save_progress(paper_id, string_member(*paper, "file_path"), ctx->file_hash,
                           ProgressSave{.stage = std::string(stage_value(kWorkingStages[position]))});
  };
  co_await run_blocking(std::move(save_resumed));
  metrics_.record_started(metrics::ImportKind::kResume);
  launch(co_await asio::this_coro::executor, std::move(ctx), position, std::nullopt);
  co_return paper_id;
}

void PipelineOrchestrator::launch(const asio::any_io_executor& executor, std::shared_ptr<PipelineContext> ctx,
                                  int start_position, std::optional<std::string> task_id) {
  const std::string paper_id = ctx->paper_id;
  auto run = std::make_shared<Run>();
  run->ctx = std::move(ctx);
  run->position = start_position;
  run->task_id = std::move(task_id);
  auto task = std::make_shared<RunTask>();
  // Entered before the spawn, so is_running is true by the time the start operation returns and
  // releases the start lock.
  tasks_[paper_id] = task;
  // The completion handler's copy of task keeps the cancellation signal alive for as long as the
  // coroutine may use its slot, even if the table entry is replaced. The handler also captures
  // this, so the orchestrator must outlive its runs.
  asio::co_spawn(executor, background_run(std::move(run)),
                 asio::bind_cancellation_slot(task->cancel.slot(),
                                              [this, paper_id, task](const std::exception_ptr& error, RunEnd end) {
                                                on_task_end(paper_id, task, error, end);
                                              }));
}

// Runs once when the coroutine ends. An exception means a cancellation or an unexpected failure;
// ordinary failures come back as a RunEnd with its outcome and code. Each branch records one
// finished outcome, to match the record_started of the start operation.
void PipelineOrchestrator::on_task_end(const std::string& paper_id, const std::shared_ptr<RunTask>& task,
                                       const std::exception_ptr& error, const RunEnd& end) {
  task->finished = true;
  if (error && is_cancellation(error)) {
    log::larkspur().warn("Pipeline 任务被取消: paper={}", paper_id);
    metrics_.record_finished(metrics::ImportOutcome::kCancelled, std::nullopt);
  } else if (error) {
    std::optional<ErrorCode> code;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::larkspur().error("Pipeline 任务异常退出: paper={} error={}", paper_id, e.what());
      code = error_code_of(e);
    } catch (...) {
      log::larkspur().error("Pipeline 任务异常退出: paper={} error={}", paper_id, "unknown");
    }
    metrics_.record_finished(metrics::ImportOutcome::kFailed, error_code_text(code));
  } else {
    metrics_.record_finished(end.outcome, error_code_text(end.code));
  }
  const auto it = tasks_.find(paper_id);
  // Only the task that still owns the table entry may clear the paper's state; an older one must
  // not remove the entry or the reporter state of a newer run.
  if (it != tasks_.end() && it->second == task) {
    tasks_.erase(it);
    replaced_.erase(paper_id);
    reporter_.pop_state(paper_id);
  }
  // A progress stream that saw the run's last record waits for its end before it ends itself.
  sqlite_->progress_changes().signal(paper_id);
}

asio::awaitable<PipelineOrchestrator::RunEnd> PipelineOrchestrator::background_run(std::shared_ptr<Run> run) {
  // The permit lives in the coroutine frame, so it is held over both attempts and the settle delay
  // between them, and is given back however the run ends.
  const FairSemaphore::Permit permit = co_await import_limit_.hold();
  const std::string paper_id = run->ctx->paper_id;
  for (int attempt = 1;; ++attempt) {
    // The handlers only copy the message and code, because C++ allows no co_await inside a catch
    // block; the awaiting work on the failure follows after it.
    std::string message;
    std::optional<ErrorCode> code;
    try {
      co_await run_stages(*run);
      if (run->task_id) {
        auto log_completed = [&] { sqlite_->update_import_log(*run->task_id, ImportLogUpdate{.status = "completed"}); };
        co_await run_blocking(std::move(log_completed));
      }
      co_return RunEnd{metrics::ImportOutcome::kCompleted};
    } catch (const PaperGone&) {
      co_return gone_end(paper_id, std::nullopt);
    } catch (const boost::system::system_error& e) {
      // A cancelled operation is no import failure: it leaves the coroutine as an exception, and
      // on_task_end records it as cancelled without a retry.
      if (e.code() == asio::error::operation_aborted) throw;
      message = e.what();
      code = error_code_of(e);
    } catch (const std::exception& e) {
      message = e.what();
      code = failure_code(e);
    }
    bool retry = false;
    // Set when handling the failure itself threw, which means the failed state may not have
    // reached the store. The original message is still the one that is held; only the code
    // changes, if the disk turned out to be full.
    std::optional<std::string> unrecorded;
    try {
      retry = co_await handle_failure(*run, attempt, message, code);
    } catch (const PaperGone&) {
      co_return gone_end(paper_id, code);
    } catch (const std::exception& e) {
      if (is_storage_full(e)) code = ErrorCode::kStorageFull;
      unrecorded = e.what();
    }
    if (unrecorded) {
      co_await hold_failure(*run->ctx, message, code, *unrecorded);
      co_return RunEnd{metrics::ImportOutcome::kFailed, code};
    }
    if (!retry) co_return RunEnd{metrics::ImportOutcome::kFailed, code};
    metrics_.record_retry();
  }
}

std::optional<PipelineOrchestrator::HeldFailure> PipelineOrchestrator::held_failure(const std::string& paper_id) const {
  const auto it = held_failures_.find(paper_id);
  if (it == held_failures_.end()) return std::nullopt;
  return it->second;
}

// Keeps a failure in memory when it could not be written, together with the stage the run had
// reached, so that a later write can still make the paper resumable.
asio::awaitable<void> PipelineOrchestrator::hold_failure(const PipelineContext& ctx, std::string message,
                                                         std::optional<ErrorCode> code, std::string write_failure) {
  log::larkspur().error("失败状态无法写入, 暂存于内存待写: paper={} error={} 写入失败={}", ctx.paper_id, message,
                        write_failure);
  // Reads still work on a full disk: the stage the run was in is the one it failed in.
  std::string stage;
  try {
    const std::string paper_id = ctx.paper_id;
    const auto progress = co_await run_blocking([this, paper_id] { return sqlite_->get_progress(paper_id); });
    if (progress) stage = string_member(*progress, "stage");
  } catch (const std::exception& e) {
    log::larkspur().warn("读取进度失败 paper={}: {}", ctx.paper_id, e.what());
  }
  // Not a working stage (still "pending"): the run failed before its first stage was recorded.
  stage = std::string(stage_value(kWorkingStages[stage_position(stage)]));
  // The entry goes in before the loop is spawned, since the loop ends as soon as it finds the
  // table empty. Setting running before the spawn keeps a second failure from starting a second
  // loop.
  held_failures_[ctx.paper_id] = HeldFailure{std::move(message), code, std::move(stage)};
  if (!held_retry_->running) {
    held_retry_->running = true;
    asio::co_spawn(co_await asio::this_coro::executor, retry_held_failures(held_retry_),
                   asio::bind_cancellation_slot(held_retry_->cancel.slot(), asio::detached));
  }
}

// Retries at a fixed interval until nothing is held, then clears running so that the next
// hold_failure can start a new loop. The state is passed by value, which keeps it alive
// independently of the orchestrator.
asio::awaitable<void> PipelineOrchestrator::retry_held_failures(std::shared_ptr<HeldFailureRetry> retry) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  try {
    while (!held_failures_.empty()) {
      wait.expires_after(held_failure_retry_);
      co_await wait.async_wait(asio::use_awaitable);
      if (retry->orchestrator_gone) co_return;
      co_await write_held_failures();
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the service is stopping. What is still held is recorded at the next start
    // (interrupted_imports.hpp).
  }
  retry->running = false;
}

asio::awaitable<void> PipelineOrchestrator::write_held_failures() {
  // A copy: the table may change while a write waits for the worker pool.
  const std::map<std::string, HeldFailure> held = held_failures_;
  for (const auto& entry : held) {
    const std::string& paper_id = entry.first;
    const HeldFailure& failure = entry.second;
    const std::string message = utf8::slice(failure.message, 0, 500);
    auto write = [&] {
      // A paper deleted meanwhile needs no record of its failure.
      if (!sqlite_->get_paper(paper_id)) return;
      record_resumable_failure(*stages_, *sqlite_, paper_id, message, failure.stage_detail,
                               error_code_text(failure.code));
    };
    bool written = false;
    try {
      co_await run_blocking(std::move(write));
      written = true;
    } catch (const std::exception& e) {
      log::larkspur().warn("暂存的失败状态仍无法写入 paper={}: {}", paper_id, e.what());
    }
    // The first write that fails ends the round. This entry and the ones after it stay in the
    // table for the next call, which comes from the retry loop or from the next start operation.
    if (!written) co_return;
    held_failures_.erase(paper_id);
    log::larkspur().info("暂存的失败状态已写入: paper={}", paper_id);
  }
}

// Tells the two reasons for a vanished paper apart: start_import puts the id in replaced_ before
// it clears a paper whose run is still going, so an id not found there was deleted. The erase also
// uses up the mark.
PipelineOrchestrator::RunEnd PipelineOrchestrator::gone_end(const std::string& paper_id,
                                                            const std::optional<ErrorCode>& code) {
  if (replaced_.erase(paper_id) > 0) {
    log::larkspur().warn("Pipeline 论文已被重新导入替换, 停止旧任务: paper={}", paper_id);
    return RunEnd{metrics::ImportOutcome::kSuperseded, code};
  }
  log::larkspur().warn("Pipeline 论文已被永久删除, 停止导入任务: paper={}", paper_id);
  return RunEnd{metrics::ImportOutcome::kDeleted, code};
}

// Records the failure, cleans up the partial import and returns whether background_run should try
// again. On true, run.position has been moved to the failed stage. Throws PaperGone if the paper
// was cleared meanwhile.
asio::awaitable<bool> PipelineOrchestrator::handle_failure(Run& run, int attempt, const std::string& message,
                                                           const std::optional<ErrorCode>& code) {
  PipelineContext& ctx = *run.ctx;
  log::larkspur().error("Pipeline 后台执行失败: paper={} error={}", ctx.paper_id, message);
  // A paper cleared by a re-import meanwhile gets no further write of any kind.
  if (!paper_is_current(*sqlite_, ctx)) throw PaperGone{};
  // The progress is read before the report below overwrites it, because its stage_detail holds the
  // stage name that run_stage_operation wrote. That name is passed on in the new report and later
  // decides where the retry starts.
  auto log_failure = [&] {
    if (run.task_id)
      sqlite_->update_import_log(*run.task_id, ImportLogUpdate{.status = "failed", .error_msg = message});
    return sqlite_->get_progress(ctx.paper_id);
  };
  const auto progress = co_await run_blocking(std::move(log_failure));
  const std::string failed_stage = progress ? string_member(*progress, "stage_detail") : std::string();
  {
    ProgressReport named_report{.stage = PipelineStage::kFailed,
                                .percent = 0,
                                .stage_detail = failed_stage,
                                .force = true,
                                .error_msg = message};
    co_await report(ctx, std::move(named_report));
  }
  reporter_.pop_state(ctx.paper_id);
  co_await sleep_for(reporter_.failed_settle_delay());
  // Checked again because the paper may have been cleared during the settle delay, and the
  // clean-up must not write for a paper that is gone.
  if (!paper_is_current(*sqlite_, ctx)) throw PaperGone{};
  co_await cleanup_failed_paper(*stages_, *sqlite_, ctx, utf8::slice(message, 0, 500));

  // Attempt 1 can return true and lead to attempt 2, which always stops here, so a run makes at
  // most two attempts. The clean-up above has run in both cases.
  if (attempt >= 2) {
    log::larkspur().error("paper_id={} 重传仍失败, 保留失败状态(stage_detail={})", ctx.paper_id, failed_stage);
    co_return false;
  }
  // A failure whose disposition is not retryable stops after attempt 1, since running the stage
  // again would meet the same condition.
  if (!disposition_for(code).retryable) {
    log::larkspur().warn("paper_id={} 失败错误码 {} 不可重试(需配置),保留失败状态", ctx.paper_id,
                         error_code_text(code).value_or("None"));
    co_return false;
  }
  // If the fourth stage failed, this gives position 3. products_ready is then 3 as well, so
  // run_stages repeats no earlier stage and goes straight to the failed one.
  run.position = stage_position(failed_stage);
  log::larkspur().warn("paper_id={} 导入失败, 从 stage '{}'(idx={}) 自动重传(第 1 次)", ctx.paper_id, failed_stage,
                       run.position);
  co_return true;
}

// The common way to write progress for a run. PaperGone does not derive from std::exception, so it
// passes the handlers for ordinary errors and ends the run instead of being treated as a stage
// failure.
asio::awaitable<void> PipelineOrchestrator::report(const PipelineContext& ctx, ProgressReport report) {
  if (!paper_is_current(*sqlite_, ctx)) throw PaperGone{};
  co_await reporter_.emit(ctx, std::move(report));
}

asio::awaitable<void> PipelineOrchestrator::report_if_active(std::shared_ptr<PipelineContext> ctx,
                                                             std::shared_ptr<bool> active, ProgressReport report) {
  // A callback that arrives after its stage has ended is dropped here, so it cannot put an old
  // stage over the progress of the next one. The by-value shared pointers keep the context and the
  // flag alive while this coroutine is suspended.
  if (!*active) co_return;
  co_await this->report(*ctx, std::move(report));
}

// Runs one stage. Success is timed and recorded; a failure is first reported with the stage's name
// and then rethrown as the same exception, so background_run can still read its type and code.
asio::awaitable<void> PipelineOrchestrator::run_stage_operation(PipelineContext& ctx, int position,
                                                                const StageCallbacks& callbacks) {
  std::exception_ptr failure;
  std::string message;
  std::optional<ErrorCode> code;
  const auto started = std::chrono::steady_clock::now();
  try {
    co_await call_stage(*stages_, position, ctx, callbacks);
  } catch (const PaperGone&) {
    throw;
  } catch (const boost::system::system_error& e) {
    // Cancellation skips the failure report below, so the record keeps the working stage, which
    // start-up recovery can later resume from.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
    message = e.what();
    code = error_code_of(e);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
    code = failure_code(e);
  }
  // Only a finished stage gets a duration. Stages that a resumed run repeats without reports are
  // counted here too.
  if (!failure) {
    record_stage_end(ctx, position, std::chrono::steady_clock::now() - started);
    co_return;
  }
  {
    // stage_detail must be the exact text of the working stage, because handle_failure and
    // start_resume turn it back into a position with stage_position.
    ProgressReport named_report{.stage = PipelineStage::kFailed,
                                .percent = 0,
                                .stage_detail = std::string(stage_value(kWorkingStages[position])),
                                .force = true,
                                .error_msg = message,
                                .error_code = code};
    // A store that takes no writes (a full disk) must not hide the stage's own failure.
    std::optional<std::string> unreported;
    try {
      co_await report(ctx, std::move(named_report));
    } catch (const PaperGone&) {
      throw;
    } catch (const std::exception& e) {
      unreported = e.what();
    }
    if (unreported) log::larkspur().warn("失败进度写入失败: paper={} error={}", ctx.paper_id, *unreported);
  }
  std::rethrow_exception(failure);
}

void PipelineOrchestrator::record_stage_end(const PipelineContext& ctx, int position,
                                            std::chrono::steady_clock::duration elapsed) const {
  const PipelineStage stage = kWorkingStages[position];
  // The duration is recorded in seconds as a fraction: 1500 ms becomes 1.5.
  metrics_.record_stage(stage_value(stage), std::chrono::duration<double>(elapsed).count());
  if (stage == PipelineStage::kParse) {
    // Pages are counted once, after the parse stage. Only the exact value "ocr" goes to the OCR
    // channel; any other backend, an empty one included, counts as local.
    const auto channel = ctx.parse_backend == "ocr" ? metrics::PageChannel::kOcr : metrics::PageChannel::kLocal;
    metrics_.record_pages(channel, ctx.total_pages);
  }
}

asio::awaitable<void> PipelineOrchestrator::run_stages(Run& run) {
  PipelineContext& ctx = *run.ctx;
  // Products the context lacks (a resumed run) are made again without reports, so that the
  // record and the stream show the run from its resume position on.
  for (int position = run.products_ready; position < run.position; ++position) {
    if (!paper_is_current(*sqlite_, ctx)) throw PaperGone{};
    // Empty callbacks keep the steps of a repeated stage out of the progress record. A failure is
    // still reported, under this stage's own name, so the retry starts at it.
    co_await run_stage_operation(ctx, position, StageCallbacks{});
    // Raised after each stage, so a retry does not repeat those already done. Resuming at position
    // 2 runs 0 and 1 here, which takes products_ready from 0 to 2, and the reported loop then
    // begins at 2.
    run.products_ready = position + 1;
  }

  for (int position = run.position; position < static_cast<int>(kWorkingStages.size()); ++position) {
    const PipelineStage stage = kWorkingStages[position];
    {
      // Reported before the work starts, so that a stop in the middle of the stage leaves its name
      // in the record for recovery.
      ProgressReport named_report{.stage = stage, .percent = stage_low(stage), .force = true};
      co_await report(ctx, std::move(named_report));
    }

    // Callbacks bound to this run and stage; withdrawn (inactive) once the stage ends.
    auto active = std::make_shared<bool>(true);
    StageCallbacks callbacks;
    callbacks.step = [this, run_ctx = run.ctx, active, stage](int step, int total, std::optional<std::string> detail) {
      return report_if_active(run_ctx, active,
                              {.stage = stage, .step = step, .total = total, .stage_detail = std::move(detail)});
    };
    callbacks.pages = [this, run_ctx = run.ctx, active, stage](int extracted, int total_pages,
                                                               std::optional<std::string> detail) {
      return report_if_active(run_ctx, active,
                              {.stage = stage,
                               .stage_detail = std::move(detail),
                               .extracted_pages = extracted,
                               .total_pages = total_pages});
    };

    // Every way out of the stage clears the flag, cancellation and PaperGone included, before
    // anything else is reported.
    try {
      co_await run_stage_operation(ctx, position, callbacks);
    } catch (...) {
      *active = false;
      throw;
    }
    *active = false;
    // The maximum matters when a retry starts again from an earlier stage: with 3 products ready,
    // finishing position 0 must not lower the count to 1.
    run.products_ready = std::max(run.products_ready, position + 1);
    {
      ProgressReport named_report{.stage = stage, .force = true};
      co_await report(ctx, std::move(named_report));
    }
  }

  if (!paper_is_current(*sqlite_, ctx)) throw PaperGone{};
  // The paper's row is completed before the progress record says done. A stop between the two
  // leaves an unfinished record, which recover_interrupted_imports finds at the next start.
  auto mark_completed = [&] {
    sqlite_->update_paper(ctx.paper_id, json::object{{"status", "completed"},
                                                     {"error_msg", nullptr},
                                                     {"parse_backend", ctx.parse_backend},
                                                     {"ocr_table_rows", ctx.table_rows}});
  };
  co_await run_blocking(std::move(mark_completed));
  crash_point("import.before_done");
  {
    ProgressReport named_report{.stage = PipelineStage::kDone, .percent = 100, .force = true};
    co_await report(ctx, std::move(named_report));
  }
  reporter_.pop_state(ctx.paper_id);
}

}  // namespace rag
