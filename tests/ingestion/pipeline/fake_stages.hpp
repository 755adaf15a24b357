// Test doubles for the pipeline: scripted stages that record their calls, can fail with a
// given error on a given call, and can hold a stage until the test opens its gate; and a
// metadata store whose progress writes are logged in order by a trigger.
#pragma once

#include "ingestion/stage_operations.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rag::test {

class FakeStages : public StageOperations {
 public:
  int chunk_count = 70;
  std::vector<std::string> calls;                                  //!< stage names in call order
  std::vector<std::size_t> chunks_seen_by_embed;                   //!< ctx.chunks.size() at each embed call
  std::map<std::string, std::deque<std::exception_ptr>> failures;  //!< next failures per stage
  std::vector<std::string> removed_vectors, removed_keywords;
  bool vectors_throw = false;
  std::string hold;   //!< the stage whose calls wait until release_one()
  int hold_skip = 0;  //!< calls of that stage let through before holding starts
  int in_parse = 0;
  int max_in_parse = 0;

  void fail_next(const std::string& stage, const std::exception_ptr& error) { failures[stage].push_back(error); }
  //! Lets the longest-waiting held parse go on.
  void release_one() {
    if (!gates_.empty()) {
      gates_.front()->cancel();
      gates_.pop_front();
    }
  }
  std::size_t held() const { return gates_.size(); }

  boost::asio::awaitable<void> run_parse(PipelineContext& ctx, const StageCallbacks& cb) override {
    enter("parse");
    ++in_parse;
    max_in_parse = std::max(max_in_parse, in_parse);
    co_await gate("parse");
    --in_parse;
    throw_scripted("parse");
    if (cb.step) co_await cb.step(0, 0, "本地解析中…");
    ctx.raw_markdown = "# T\n\ntext";
    ctx.parse_backend = "pdfinspector";
    ctx.total_pages = 2;
    if (cb.step) co_await cb.step(1, 1, "本地通道解析(文本层正常)");
  }
  boost::asio::awaitable<void> run_clean(PipelineContext& ctx, const StageCallbacks&) override {
    enter("clean");
    throw_scripted("clean");
    ctx.cleaned_markdown = ctx.raw_markdown;
    co_return;
  }
  boost::asio::awaitable<void> run_chunk(PipelineContext& ctx, const StageCallbacks&) override {
    enter("chunk");
    throw_scripted("chunk");
    ctx.chunks.assign(static_cast<std::size_t>(chunk_count), Chunk{});
    co_return;
  }
  boost::asio::awaitable<void> run_embed(PipelineContext& ctx, const StageCallbacks& cb) override {
    enter("embed");
    co_await gate("embed");
    chunks_seen_by_embed.push_back(ctx.chunks.size());
    throw_scripted("embed");
    const int batches = (static_cast<int>(ctx.chunks.size()) + 31) / 32;
    for (int b = 1; b <= batches; ++b)
      if (cb.step) co_await cb.step(b, batches, "batch_" + std::to_string(b));
    ctx.embeddings.assign(ctx.chunks.size(), std::vector<float>{1.0f});
  }
  boost::asio::awaitable<void> run_index(PipelineContext&, const StageCallbacks&) override {
    enter("index");
    throw_scripted("index");
    co_return;
  }
  bool remove_paper_vectors(const std::string& paper_id) override {
    removed_vectors.push_back(paper_id);
    if (vectors_throw) throw std::runtime_error("vector store down");
    return true;
  }
  bool remove_paper_keywords(const std::string& paper_id) override {
    removed_keywords.push_back(paper_id);
    return true;
  }

 private:
  boost::asio::awaitable<void> gate(const std::string& stage) {
    if (stage != hold) co_return;
    if (hold_skip > 0) {
      --hold_skip;
      co_return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    gates_.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void enter(const std::string& stage) { calls.push_back(stage); }
  void throw_scripted(const std::string& stage) {
    auto& queue = failures[stage];
    if (queue.empty()) return;
    auto error = queue.front();
    queue.pop_front();
    if (error) std::rethrow_exception(error);
  }
  std::deque<std::shared_ptr<boost::asio::steady_timer>> gates_;
};

//! A metadata store in a fresh directory whose progress writes are logged by a trigger.
struct LoggedStore {
  LoggedStore() : store(std::make_shared<SQLiteStore>(dir.path() / "data" / "rag" / "metadata.db")) {
    store->initialize();
    store->execute_write([](SqliteConnection& db) {
      db.execute(
          "CREATE TABLE progress_writes (n INTEGER PRIMARY KEY AUTOINCREMENT, paper_id TEXT, stage TEXT, "
          "percent INTEGER, event_seq INTEGER, stage_detail TEXT)");
      for (const char* when : {"INSERT", "UPDATE"})
        db.execute(std::string("CREATE TRIGGER log_progress_") + when + " AFTER " + when +
                   " ON import_progress BEGIN INSERT INTO progress_writes (paper_id, stage, percent, event_seq, "
                   "stage_detail) VALUES (NEW.paper_id, NEW.stage, NEW.percent, NEW.event_seq, "
                   "NEW.stage_detail); END");
    });
  }
  //! The logged writes of a paper, in order.
  std::vector<boost::json::object> writes(const std::string& paper_id) {
    return store->execute_write([&](SqliteConnection& db) {
      return db.query("SELECT * FROM progress_writes WHERE paper_id = ? ORDER BY n", {paper_id});
    });
  }

  TempDir dir;
  std::shared_ptr<SQLiteStore> store;
};

}  // namespace rag::test
