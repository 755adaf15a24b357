/*
 * Spreads the files over a fixed number of coroutine lanes that draw from one shared queue. run()
 * fills the queue, starts the lanes and sleeps on a timer until the last lane wakes it. stop()
 * keeps the lanes from taking another file and cancels those waiting on an import. Queue, board
 * and results are shared without a lock, so the executor must not run lanes in parallel.
 */
#include "cli/import_scheduler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace rag::cli {

namespace asio = boost::asio;

// At least one job, as no lane would otherwise empty the queue. lane_signals_ is sized from jobs_,
// which therefore has to be declared before it.
ImportScheduler::ImportScheduler(ImportContext& context, ImportBoard& board, ImportView& view, std::size_t jobs)
    : context_(context), board_(board), view_(view), jobs_(std::max<std::size_t>(jobs, 1)), lane_signals_(jobs_) {}

asio::awaitable<void> ImportScheduler::run(std::vector<ScannedFile> files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.size > b.size; });
  queue_.assign(files.begin(), files.end());

  // The lanes run side by side; the last one to end wakes this coroutine.
  auto executor = co_await asio::this_coro::executor;
  // Set to a time that never comes: only the cancel by the last lane ends the wait.
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  std::size_t lanes = std::min(jobs_, queue_.size());
  // The loop bound is a copy because each lane's completion lowers the lane counter.
  const std::size_t spawned = lanes;
  for (std::size_t i = 0; i < spawned; ++i) {
    asio::co_spawn(executor, lane(),
                   asio::bind_cancellation_slot(lane_signals_[i].slot(), [&](const std::exception_ptr& error) {
                     // Counted down before the rethrow, so that a lane ending in an error still
                     // wakes run().
                     if (--lanes == 0) all_ended.cancel();
                     if (error) std::rethrow_exception(error);
                   }));
  }
  // With an empty queue no lane exists to cancel the timer, and the wait would not end.
  if (lanes > 0) {
    boost::system::error_code ec;
    co_await all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void ImportScheduler::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& signal : lane_signals_) signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> ImportScheduler::lane() {
  while (!stopped_ && !queue_.empty()) {
    const ScannedFile file = std::move(queue_.front());
    queue_.pop_front();
    // List elements keep their address, so this reference and the iterator below stay valid while
    // other lanes add and erase entries.
    RunningImport& import = board_.running.emplace_back();
    import.path = file.path.string();
    const auto entry = std::prev(board_.running.end());
    const FileImportHooks hooks{.started = [&] { view_.started(board_, import); },
                                // The end of an import is shown by its ended line, with the whole page count.
                                .progressed =
                                    [&](bool stage_changed) {
                                      if (stage_changed && import.stage != "done" && import.stage != "failed")
                                        view_.stage_changed(board_, import);
                                    }};
    ImportResult result;
    try {
      result = co_await import_file(context_, file.path, import, hooks);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      co_return;  // stopped: the import stays on the board as one still running in the service
    }
    // Taken off the running list before it is counted, so that total_line does not subtract the
    // file twice when the view draws.
    board_.running.erase(entry);
    board_.count(result);
    view_.ended(board_, result);
    results_.push_back(std::move(result));
  }
}

}  // namespace rag::cli
