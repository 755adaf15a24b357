// Runs the imports of ragctl import: up to `jobs` files at a time are uploaded and followed,
// each lane taking the next file as soon as its import has ended, the largest files first so
// that a large file does not run alone at the end. The board and the view see every step.
#pragma once

#include "cli/file_import.hpp"
#include "cli/import_view.hpp"
#include "cli/pdf_scan.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <deque>
#include <vector>

namespace rag::cli {

class ImportScheduler {
 public:
  ImportScheduler(ImportContext& context, ImportBoard& board, ImportView& view, std::size_t jobs);

  //! Imports the files; returns when every lane has ended (all files done, or stop() called).
  boost::asio::awaitable<void> run(std::vector<ScannedFile> files);

  //! Uploads no further file and leaves the imports in flight to the service: their lanes stop
  //! following them, and they stay on the board's running list.
  void stop();
  bool stopped() const { return stopped_; }

  //! The results of the files that ended, in the order they ended.
  const std::vector<ImportResult>& results() const { return results_; }

 private:
  boost::asio::awaitable<void> lane();

  ImportContext& context_;
  ImportBoard& board_;
  ImportView& view_;
  std::size_t jobs_;
  std::deque<ScannedFile> queue_;
  std::vector<ImportResult> results_;
  std::vector<boost::asio::cancellation_signal> lane_signals_;  // one per lane, emitted by stop()
  bool stopped_ = false;
};

}  // namespace rag::cli
