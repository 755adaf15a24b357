// Reembedder: embeds every chunk of the library again with the configured embedding model, from
// the texts the chunk records hold (nothing is parsed or read by OCR again), into an index built
// beside the live one. The live index keeps serving until the built one holds every chunk it
// holds, and is then replaced by it in one step. A built index left by a stop is continued from
// the chunks it already holds; the embedding store keeps the earlier model's vectors, so that a
// change back costs no requests for texts it still holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rag {

class ChunkRecords;
class VectorIndex;
class VectorRebuild;
namespace clients {
class EmbeddingClient;
}

//! Where a re-embedding stands.
struct ReembedProgress {
  std::string status = "idle";  //!< "idle", "running", "completed" or "failed"
  std::string model;            //!< the model the vectors are made with
  std::int64_t total = 0;       //!< chunks in the library
  std::int64_t done = 0;        //!< chunks the built store holds of them
  std::string message;          //!< why it failed

  boost::json::object to_json() const;
};

//! The model the live index is configured with (the built one is made as the live one is), and
//! the size of a step.
struct ReembedSettings {
  std::string model;
  std::size_t chunks_per_step = 128;  //!< chunks embedded and written together, at least 1
};

class Reembedder : public std::enable_shared_from_this<Reembedder> {
 public:
  //! embedding may be null (not configured): start then refuses.
  Reembedder(std::shared_ptr<VectorIndex> live, std::shared_ptr<ChunkRecords> live_records,
             std::shared_ptr<clients::EmbeddingClient> embedding, ReembedSettings settings);

  //! Launches a run on the executor unless one is running; the progress after launching.
  //! Throws std::runtime_error when no embedding service is configured. Event loop only.
  ReembedProgress start(const boost::asio::any_io_executor& executor);
  //! Launches a run when a built store was left by an earlier one (start-up).
  void resume_if_interrupted(const boost::asio::any_io_executor& executor);
  ReembedProgress progress() const { return progress_; }
  bool running() const { return progress_.status == "running"; }

 private:
  boost::asio::awaitable<void> run();
  //! One pass: embeds the chunks the built index lacks and drops those the library no longer
  //! holds; true when the built index then replaced the live one.
  boost::asio::awaitable<bool> pass(VectorRebuild& built);

  std::shared_ptr<VectorIndex> live_;
  std::shared_ptr<ChunkRecords> live_records_;  //!< the live index's chunks
  std::shared_ptr<clients::EmbeddingClient> embedding_;
  ReembedSettings settings_;
  ReembedProgress progress_;  //!< event loop only
};

}  // namespace rag
