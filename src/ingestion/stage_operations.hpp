// The five working stages of an import as the orchestrator drives them, and the progress
// callbacks one stage run reports through. StageExecutor is the service's implementation;
// the callbacks are passed with every stage call, so runs that execute at the same time
// never report through each other's callbacks.
#pragma once

#include "ingestion/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace rag {

//! Progress callbacks of one stage run of one import; either may be empty.
struct StageCallbacks {
  //! (step, total, detail): stage-internal progress.
  std::function<boost::asio::awaitable<void>(int, int, std::optional<std::string>)> step;
  //! (extracted_pages, total_pages, detail): page progress of the cloud OCR channel.
  std::function<boost::asio::awaitable<void>(int, int, std::optional<std::string>)> pages;
};

class StageOperations {
 public:
  virtual ~StageOperations() = default;

  //! Each stage fills its own fields of the context in place.
  virtual boost::asio::awaitable<void> run_parse(PipelineContext& ctx, const StageCallbacks& callbacks) = 0;
  virtual boost::asio::awaitable<void> run_clean(PipelineContext& ctx, const StageCallbacks& callbacks) = 0;
  virtual boost::asio::awaitable<void> run_chunk(PipelineContext& ctx, const StageCallbacks& callbacks) = 0;
  virtual boost::asio::awaitable<void> run_embed(PipelineContext& ctx, const StageCallbacks& callbacks) = 0;
  virtual boost::asio::awaitable<void> run_index(PipelineContext& ctx, const StageCallbacks& callbacks) = 0;

  //! Removes every stored vector of the paper; false when no vector store is held.
  virtual bool remove_paper_vectors(const std::string& paper_id) = 0;
  //! Removes the paper's keyword entries, then persists the index (not when the removal
  //! fails); false when no keyword index is held.
  virtual bool remove_paper_keywords(const std::string& paper_id) = 0;
};

}  // namespace rag
