/*
 * Brings a second index into step with the library's chunk records by repeated passes, then swaps
 * it in for the live one. A launch marks the progress as running and spawns a coroutine, which
 * opens the built index and repeats passes until one reports the swap. Each pass compares the two
 * sets of chunk ids afresh and does one kind of work: drop surplus chunks, embed missing ones, or
 * swap when nothing differs. Store calls go through run_blocking, while progress_ is changed in
 * the coroutine itself between those calls.
 */
#include "library/reembedder.hpp"

#include "base/async.hpp"
#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "clients/embedding_client.hpp"
#include "stores/vectors/chunk_records.hpp"
#include "stores/vectors/vector_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

namespace rag {

namespace asio = boost::asio;
namespace json = boost::json;

json::object ReembedProgress::to_json() const {
  return {{"status", status}, {"model", model}, {"total", total}, {"done", done}, {"message", message}};
}

Reembedder::Reembedder(std::shared_ptr<VectorIndex> live, std::shared_ptr<ChunkRecords> live_records,
                       std::shared_ptr<clients::EmbeddingClient> embedding, ReembedSettings settings)
    : live_(std::move(live)),
      live_records_(std::move(live_records)),
      embedding_(std::move(embedding)),
      settings_(std::move(settings)) {
  // Lets progress() name the model while the status is still "idle".
  progress_.model = settings_.model;
}

ReembedProgress Reembedder::start(const asio::any_io_executor& executor) {
  if (!embedding_) throw std::runtime_error("Embedding 服务未配置,无法重新生成向量");
  if (running()) return progress_;
  // Set before the spawn, so a second start() finds running() true and launches nothing; this also
  // clears the counts and message of an earlier run.
  progress_ = ReembedProgress{.status = "running", .model = settings_.model};
  // The captured shared pointer keeps this object alive until the detached coroutine ends, even if
  // every other owner lets go.
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->run(); }, asio::detached);
  return progress_;
}

void Reembedder::resume_if_interrupted(const asio::any_io_executor& executor) {
  if (!embedding_) return;
  const std::optional<std::string> left = live_->rebuild_left();
  if (!left) return;
  log::larkspur().info("继续上次未完成的向量重新生成: {}", *left);
  start(executor);
}

asio::awaitable<void> Reembedder::run() {
  std::string failure;
  try {
    const std::unique_ptr<VectorRebuild> built = co_await run_blocking([&] { return live_->open_rebuild(); });
    log::larkspur().info("开始重新生成向量: 模型 {}", settings_.model);
    // A pass that changed the built index returns false, so another one compares the ids again
    // before any swap.
    while (!co_await pass(*built)) {}
    progress_.status = "completed";
    log::larkspur().info("向量重新生成完成: {} 个分块, 模型 {}", progress_.total, settings_.model);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  progress_.status = "failed";
  progress_.message = failure;
  log::larkspur().error("向量重新生成失败(再次运行 ragctl reembed 从中断处继续): {}", failure);
}

asio::awaitable<bool> Reembedder::pass(VectorRebuild& built) {
  const std::vector<std::string> wanted = co_await run_blocking([&] { return live_records_->chunk_ids(); });
  const std::vector<std::string> held = co_await run_blocking([&] { return built.chunk_ids(); });
  std::vector<std::string> missing, surplus;
  // set_difference needs both id lists sorted in the same order, and nothing here sorts them. With
  // wanted {a, b, d} and held {b, c}, missing is {a, d} and surplus is {c}.
  std::set_difference(wanted.begin(), wanted.end(), held.begin(), held.end(), std::back_inserter(missing));
  std::set_difference(held.begin(), held.end(), wanted.begin(), wanted.end(), std::back_inserter(surplus));
  progress_.total = static_cast<std::int64_t>(wanted.size());
  // Surplus chunks don't count as done: in that example total is 3 and done is 3 - 2 = 1.
  progress_.done = progress_.total - static_cast<std::int64_t>(missing.size());

  if (!surplus.empty()) {
    // Papers deleted meanwhile: their chunks go; any of theirs still in the library come back
    // with the next pass.
    co_await run_blocking([&] {
      std::set<std::string> papers;
      for (const ChunkRead& record : built.get_chunks_by_ids(surplus)) papers.insert(record.metadata.paper_id);
      for (const std::string& paper : papers) built.delete_by_paper(paper);
    });
    co_return false;
  }
  // Both differences are empty here. A false from replace_live() becomes the pass's result and
  // leads to another pass.
  if (missing.empty()) co_return co_await run_blocking([&] { return built.replace_live(); });

  // With 300 missing chunks and steps of 128, the ranges are 0-127, 128-255 and 256-299. A step
  // size of 0 would leave begin where it is and loop forever.
  for (std::size_t begin = 0; begin < missing.size(); begin += settings_.chunks_per_step) {
    const std::vector<std::string> step(
        missing.begin() + static_cast<std::ptrdiff_t>(begin),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), begin + settings_.chunks_per_step)));
    std::vector<ChunkRead> records = co_await run_blocking([&] { return live_records_->get_chunks_by_ids(step); });
    if (records.empty()) continue;
    std::vector<std::string> texts;
    texts.reserve(records.size());
    // Copied, because the document itself is moved into the upsert below.
    for (const ChunkRead& record : records) texts.push_back(record.document);
    const std::vector<clients::Embedding> vectors = co_await embedding_->embed(std::move(texts));
    std::vector<UpsertChunk> chunks;
    chunks.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Text, vector and metadata are paired by position, so embed() has to give one vector per
      // text in the order sent.
      chunks.push_back({.chunk_id = records[i].id,
                        .content = std::move(records[i].document),
                        .embedding = std::vector<float>(vectors[i].begin(), vectors[i].end()),
                        .metadata = records[i].metadata.to_json()});
    }
    co_await run_blocking([&] { built.upsert(chunks); });
    crash_point("reembed.after_step");
    // Counts the records found and written, which can be fewer than the ids asked for; the next
    // pass works the figure out again.
    progress_.done += static_cast<std::int64_t>(chunks.size());
  }
  co_return false;
}

}  // namespace rag
