/*
 * Runs the real PipelineOrchestrator over scripted stages and a SQLite store in a temporary
 * directory, and checks what imports leave behind: stage calls, progress writes, paper status,
 * import logs and metrics. A test usually scripts failures or a held stage first, then starts
 * imports from a coroutine on run_on_loop, and reads the outcome from the fixture's FakeStages and
 * LoggedStore. start_import returns the paper id while the run goes on in the background, so tests
 * wait with until() wherever a later step depends on the run's state. The trigger log keeps past
 * progress writes, which lets tests check their order and not just the last row.
 */
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"

#include "base/async.hpp"
#include "ingestion/orchestrator/import_refusal.hpp"
#include "ingestion/orchestrator/rollback.hpp"
#include "ingestion/pipeline/fake_stages.hpp"
#include "metrics/exposition_parser.hpp"
#include "metrics/service_metrics.hpp"
#include "pipeline_types/errors.hpp"
#include "stores/sqlite/sqlite_connection.hpp"
#include "support/loop_runner.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

namespace rag {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test::run_on_loop;

// FakeStages queues exception_ptr values and rethrows one when the stage is next called, so the
// coded error has to be wrapped first.
std::exception_ptr coded(const std::string& message, ErrorCode code) {
  return std::make_exception_ptr(PipelineError(message, code));
}

// Shared setup: a fresh store and fresh stages for each test. The orchestrator is not built here,
// so that a test can change config before calling make().
class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    config.max_concurrent_imports = 2;
    config.progress.throttle_interval = 1000;  // only steps and force keep reports
    config.progress.failed_settle_delay = 0.01;
    stages = std::make_shared<test::FakeStages>();
  }
  std::shared_ptr<PipelineOrchestrator> make() {
    return std::make_shared<PipelineOrchestrator>(stages, logged.store, config);
  }
  // Callers give each file its own content, so that no two files within a test hold the same
  // bytes.
  std::string write_pdf(const std::string& name, const std::string& content) {
    return logged.dir.write("files/" + name, "%PDF-1.4 " + content).string();
  }
  // Writes without a percent, such as the pending one, are left out, so the list can be shorter
  // than writes() and its indexes do not match.
  std::vector<std::int64_t> percents(const std::string& paper_id) {
    std::vector<std::int64_t> out;
    for (const auto& w : logged.writes(paper_id))
      if (!w.at("percent").is_null()) out.push_back(w.at("percent").as_int64());
    return out;
  }
  std::string status(const std::string& paper_id) {
    // Dereferences the optional from get_paper directly, so the paper must exist; tests that
    // expect a removed paper call get_paper themselves.
    return std::string(logged.store->get_paper(paper_id)->at("status").as_string());
  }
  //! Lets background tasks advance until pred holds (bounded).
  static asio::awaitable<void> until(const std::function<bool()>& pred) {
    // At most 2000 sleeps of 5 ms, so about ten seconds. Running out of turns is not reported: the
    // caller has to assert the condition afterwards if it matters. Each sleep suspends the
    // coroutine, which is what lets the imports on the same loop advance.
    for (int i = 0; i < 2000 && !pred(); ++i) co_await sleep_for(0.005);
  }

  OrchestratorSettings config;
  test::LoggedStore logged;
  std::shared_ptr<test::FakeStages> stages;
};

// The fake makes 70 chunks, and embed reports them as (70 + 31) / 32 = 3 batches. The span from 61
// to 97 is shared among them in steps of 12: 73, 85, 97. A stage's completion repeats the percent
// of its entry, so the sequence is not monotonic: it falls from 60 to 0 when parse completes and
// from 97 to 61 when embed does.
TEST_F(OrchestratorTest, SuccessfulLocalRunWritesThePercentSequence) {
  auto orchestrator = make();
  const std::string file = write_pdf("a.pdf", "a");
  std::string paper_id;
  // There is no until() here: the assertions below rely on run_on_loop returning only after the
  // background run has ended. The coroutine uses its captures through the lambda object, a
  // temporary that lives until this whole statement is done.
  run_on_loop([&]() -> asio::awaitable<void> {
    ImportMetadata metadata{.title = "T"};
    paper_id = co_await orchestrator->start_import(file, "原文.pdf", false, std::move(metadata));
  }());
  EXPECT_EQ(stages->calls, (std::vector<std::string>{"parse", "clean", "chunk", "embed", "index"}));
  // pending (no percent), then: parse entry, local parse finished, parse completion, clean and
  // chunk entries and completions, embed entry, three batches, embed completion, index, done.
  EXPECT_EQ(percents(paper_id), (std::vector<std::int64_t>{0, 60, 0, 60, 60, 60, 60, 61, 73, 85, 97, 61, 97, 97, 100}));
  const auto writes = logged.writes(paper_id);
  EXPECT_EQ(writes.front().at("stage").as_string(), "pending");
  EXPECT_EQ(writes.front().at("event_seq").as_int64(), 0);
  EXPECT_EQ(writes.back().at("stage").as_string(), "done");
  // The pending write has number 0 and each later one adds 1, so the last number is one less than
  // the count of writes.
  EXPECT_EQ(writes.back().at("event_seq").as_int64(), static_cast<std::int64_t>(writes.size() - 1));
  const auto paper = logged.store->get_paper(paper_id).value();
  EXPECT_EQ(paper.at("status").as_string(), "completed");
  EXPECT_EQ(paper.at("parse_backend").as_string(), "pdfinspector");
  EXPECT_EQ(paper.at("title").as_string(), "T");
  const auto logs = logged.store->list_import_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].at("status").as_string(), "completed");
  EXPECT_EQ(logs[0].at("paper_id").as_string(), paper_id);
  // The log takes the name from the path, not the "原文.pdf" passed to start_import.
  EXPECT_EQ(logs[0].at("file_name").as_string(), "a.pdf");
  EXPECT_FALSE(orchestrator->is_running(paper_id));
}

// A start whose records wait for the database (another program holds its write lock) waits
// off the event loop, which goes on serving, here the timer that ends the other program's
// write; two starts of one file at once still make one paper and one refusal.
TEST_F(OrchestratorTest, StartsWaitingForTheDatabaseLeaveTheLoopServing) {
  auto orchestrator = make();
  const std::string file = write_pdf("a.pdf", "a");
  SqliteConnection other(logged.store->db_path());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. From
  // here until the COMMIT no other connection can write.
  other.exec_script("BEGIN IMMEDIATE");
  std::vector<std::string> outcomes;
  // A named local and not a temporary: both spawned coroutines reach their captures through this
  // object, so it must outlive them.
  const auto start = [&]() -> asio::awaitable<void> {
    try {
      outcomes.push_back(co_await orchestrator->start_import(file));
    } catch (const ImportRefused&) {
      outcomes.push_back("refused");
    }
  };
  run_on_loop([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, start(), asio::detached);
    asio::co_spawn(executor, start(), asio::detached);
    // Gives both starts time to run into the lock. If either waited on the loop's own thread, this
    // timer could not fire and the COMMIT that frees them would be held up.
    co_await sleep_for(0.3);
    other.exec_script("COMMIT");
  }());
  ASSERT_EQ(outcomes.size(), 2u);
  // The accepted start has to finish first, so that outcomes[0] is a paper id and can be passed to
  // status().
  EXPECT_EQ(outcomes[1], "refused");
  EXPECT_EQ(status(outcomes[0]), "completed");
}

TEST_F(OrchestratorTest, StartOperationsRefuseWithTheirMessages) {
  auto orchestrator = make();
  const std::string done_file = write_pdf("done.pdf", "done");
  const std::string trash_file = write_pdf("trash.pdf", "trash");
  const std::string fresh_file = write_pdf("fresh.pdf", "fresh");
  run_on_loop([&]() -> asio::awaitable<void> {
    const std::string done_id = co_await orchestrator->start_import(done_file);
    const std::string trash_id = co_await orchestrator->start_import(trash_file);
    // Both runs must be over before the cases: a paper still running is refused with a different
    // message.
    co_await until([&] { return !orchestrator->is_running(done_id) && !orchestrator->is_running(trash_id); });
    logged.store->soft_delete_paper(trash_id);
    // A paper with neither a progress record nor a file on disk. Reprocessing it fails on the
    // file, resuming it on the missing record.
    const std::string no_progress = logged.store->add_paper({.file_path = "/nowhere.pdf", .file_hash = "h"});

    struct Case {
      // Holds a function and not a started operation, so that each coroutine is created and
      // awaited inside the try block below.
      std::function<asio::awaitable<std::string>()> start;
      std::string message;
    };
    // The first two cases differ only in the name given: it appears in the message if there is
    // one, otherwise the file name from the path does.
    const std::vector<Case> cases = {
        {[&] { return orchestrator->start_import(done_file, "上传.pdf"); },
         "重复文件: 上传.pdf (已导入成功,无需重复导入)"},
        {[&] { return orchestrator->start_import(done_file); }, "重复文件: done.pdf (已导入成功,无需重复导入)"},
        {[&] { return orchestrator->start_import(trash_file); },
         "重复文件: trash.pdf (已在回收站,如需恢复请去回收站还原)"},
        {[&] { return orchestrator->start_import(fresh_file, std::nullopt, true); },
         "强制重导已禁用，请使用重处理入口保留现有论文引用"},
        {[&] { return orchestrator->start_reprocess("missing"); }, "论文不存在: missing"},
        {[&] { return orchestrator->start_resume("missing"); }, "论文不存在: missing"},
        {[&] { return orchestrator->start_reprocess(no_progress); }, "文件不存在,无法重新解析: /nowhere.pdf"},
        {[&] { return orchestrator->start_resume(no_progress); }, "无进度记录: " + no_progress},
    };
    for (const auto& c : cases) {
      try {
        // An awaitable does nothing until it is awaited, so this is the point where the refusal is
        // thrown.
        co_await c.start();
        ADD_FAILURE() << "not refused: " << c.message;
      } catch (const ImportRefused& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // A missing file has its own exception type, ImportFileMissing, and the message carries the
    // full path, so it is checked apart from the table.
    try {
      co_await orchestrator->start_import(logged.dir.path().string() + "/none.pdf");
      ADD_FAILURE() << "missing file accepted";
    } catch (const ImportFileMissing& e) {
      EXPECT_EQ(std::string(e.what()), "文件不存在: " + logged.dir.path().string() + "/none.pdf");
    }
  }());
  // A forced re-import of a new file created nothing.
  EXPECT_EQ(logged.store->list_import_logs().size(), 2u);
}

TEST_F(OrchestratorTest, RunningPaperRefusesResumeAndReprocess) {
  stages->hold = "parse";
  auto orchestrator = make();
  const std::string file = write_pdf("a.pdf", "a");
  run_on_loop([&]() -> asio::awaitable<void> {
    const std::string id = co_await orchestrator->start_import(file);
    // start_import may return before the run has reached parse. Waiting for the gate makes sure
    // the paper is in the middle of a run when the two starts are tried.
    co_await until([&] { return stages->held() == 1; });
    for (const auto& [start, message] :
         std::vector<std::pair<std::function<asio::awaitable<std::string>()>, std::string>>{
             {[&] { return orchestrator->start_resume(id); }, "论文正在导入，无法重复启动恢复"},
             {[&] { return orchestrator->start_reprocess(id); }, "论文正在导入，无法重复启动重处理"}}) {
      try {
        co_await start();
        ADD_FAILURE() << message;
      } catch (const ImportRefused& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
    // The held parse waits on a timer that has no real expiry, so the run could not end without
    // this.
    stages->release_one();
  }());
}

TEST_F(OrchestratorTest, LimitOfTwoKeepsTheThirdImportPending) {
  stages->hold = "parse";
  auto orchestrator = make();
  std::vector<std::string> ids;
  run_on_loop([&]() -> asio::awaitable<void> {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
      ids.push_back(co_await orchestrator->start_import(write_pdf(name, name)));
    co_await until([&] { return stages->held() == 2; });
    co_await sleep_for(0.05);  // give a wrongly admitted third run the chance to show itself
    EXPECT_EQ(stages->held(), 2u);
    // The third import already has its id and its record, but no stage has begun for it.
    EXPECT_EQ(logged.store->get_progress(ids[2])->at("stage").as_string(), "pending");
    stages->release_one();
    // Seven calls are two parses, then clean, chunk, embed and index of the released run, then the
    // third parse. The count shows that the second held parse belongs to the third import,
    // admitted once a place was free.
    co_await until([&] { return stages->held() == 2 && stages->calls.size() >= 7; });
    EXPECT_EQ(stages->held(), 2u);
    stages->release_one();
    stages->release_one();
    co_await until([&] { return !orchestrator->is_running(ids[2]); });
  }());
  // Exactly 2 shows both that the limit was reached and that it was not passed.
  EXPECT_EQ(stages->max_in_parse, 2);
  for (const auto& id : ids) EXPECT_EQ(status(id), "completed");
}

TEST_F(OrchestratorTest, MetricsCountRunsByOutcomeStagesPagesAndTheImportLimit) {
  // Declared before the orchestrator, so that it is destroyed after the local pointer to the
  // orchestrator that reports into it.
  metrics::ServiceMetrics metrics;
  stages->hold = "parse";
  // Failures are queued by stage and not by paper, so whichever run gets there first takes them.
  // The totals below hold for any such order, which is why no single paper is checked.
  stages->fail_next("clean", std::make_exception_ptr(std::runtime_error("connection reset")));    // retried
  stages->fail_next("embed", coded("Embedding 服务未配置", ErrorCode::kEmbeddingNotConfigured));  // not retried
  auto orchestrator = std::make_shared<PipelineOrchestrator>(stages, logged.store, config, metrics.imports());
  run_on_loop([&]() -> asio::awaitable<void> {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) co_await orchestrator->start_import(write_pdf(name, name));
    co_await until([&] { return stages->held() == 2; });
    EXPECT_EQ(orchestrator->imports_running(), 2u);
    EXPECT_EQ(orchestrator->imports_waiting(), 1u);
    // Lets the parses go one by one until nothing runs. The second half of the inner condition
    // ends the wait when the last run finishes with no gate left; release_one then does nothing.
    while (orchestrator->any_running()) {
      co_await until([&] { return stages->held() > 0 || !orchestrator->any_running(); });
      stages->release_one();
    }
  }());
  EXPECT_EQ(orchestrator->imports_running(), 0u);
  EXPECT_EQ(orchestrator->imports_waiting(), 0u);

  const auto e = metrics::parse_exposition(metrics.render({}));
  EXPECT_EQ(e.sum("rag_imports_started_total", {{"kind", "import"}}), 3);
  EXPECT_EQ(e.sum("rag_imports_finished_total", {{"outcome", "completed"}, {"code", "none"}}), 2);
  EXPECT_EQ(e.sum("rag_imports_finished_total", {{"outcome", "failed"}, {"code", "embedding_not_configured"}}), 1);
  // Without labels the sum covers all outcomes and codes, so 2 completed and 1 failed leave no
  // room for a run counted twice or under another label.
  EXPECT_EQ(e.sum("rag_imports_finished_total"), 3);
  EXPECT_EQ(e.sum("rag_import_retries_total"), 1);
  // Stages that ran to their end: a failed attempt is not timed, its retry is.
  for (const auto& [stage, count] : {std::pair{"parse", 3}, {"clean", 3}, {"chunk", 3}, {"embed", 2}, {"index", 2}})
    EXPECT_EQ(e.sum("rag_import_stage_duration_seconds_count", {{"stage", stage}}), count) << stage;
  // Three parses of two pages make 6. The retry begins again at clean, so it must not count its
  // paper's pages a second time.
  EXPECT_EQ(e.sum("rag_pages_parsed_total", {{"channel", "local"}}), 6);  // two pages per fake parse
  EXPECT_EQ(e.sum("rag_pages_parsed_total", {{"channel", "ocr"}}), 0);
}

TEST_F(OrchestratorTest, LimitBelowOneIsRaisedToOne) {
  config.max_concurrent_imports = 0;
  // With a limit of zero no run could be admitted and imports would stay pending.
  EXPECT_EQ(make()->import_limit(), 1u);
}

TEST_F(OrchestratorTest, RetryableFailureRetriesOnceFromTheFailedStageWithEarlierProducts) {
  // A plain runtime_error carries no error code, and a failure without a code counts as retryable.
  stages->fail_next("embed", std::make_exception_ptr(std::runtime_error("connection reset")));
  auto orchestrator = make();
  std::string id;
  run_on_loop([&]() -> asio::awaitable<void> { id = co_await orchestrator->start_import(write_pdf("a.pdf", "a")); }());
  EXPECT_EQ(stages->calls, (std::vector<std::string>{"parse", "clean", "chunk", "embed", "embed", "index"}));
  // The second embed call sees the same 70 chunks although parse, clean and chunk ran only once:
  // the rollback between the attempts must leave the products in the context alone.
  EXPECT_EQ(stages->chunks_seen_by_embed, (std::vector<std::size_t>{70, 70}));
  EXPECT_EQ(stages->removed_vectors, std::vector<std::string>{id});  // rolled back after attempt 1
  EXPECT_EQ(status(id), "completed");
  const auto writes = logged.writes(id);
  // The stage loop's failure (with the stage) and the run's, then attempt 2 from "embed" at 1.
  std::size_t first_failed = 0;
  while (writes[first_failed].at("stage").as_string() != "failed") ++first_failed;
  EXPECT_EQ(writes[first_failed].at("stage_detail").as_string(), "embed");
  EXPECT_EQ(writes[first_failed + 1].at("stage").as_string(), "failed");
  EXPECT_EQ(writes[first_failed + 1].at("stage_detail").as_string(), "embed");
  EXPECT_EQ(writes[first_failed + 2].at("stage").as_string(), "embed");
  EXPECT_EQ(writes[first_failed + 2].at("event_seq").as_int64(), 1);
  // The failed first attempt must not settle the log entry; it takes the outcome of the whole run.
  EXPECT_EQ(logged.store->list_import_logs()[0].at("status").as_string(), "completed");
}

TEST_F(OrchestratorTest, ConfigurationCodesAreNotRetriedAndSecondFailureEndsTheRun) {
  stages->fail_next("embed",
                    coded("Embedding 服务未配置:请登录或重新登录账号后重试", ErrorCode::kEmbeddingNotConfigured));
  const std::string other = write_pdf("b.pdf", "b");
  auto orchestrator = make();
  std::string no_retry, twice;
  run_on_loop([&]() -> asio::awaitable<void> {
    no_retry = co_await orchestrator->start_import(write_pdf("a.pdf", "a"));
    // The first run has to be over before the parse failures are queued, so that the calls of the
    // two papers do not mix in the order checked below.
    co_await until([&] { return !orchestrator->is_running(no_retry); });
    // Two errors for one paper: the first attempt takes one and its single retry the other.
    stages->fail_next("parse", coded("page 2 failed", ErrorCode::kOcrPageFailed));
    stages->fail_next("parse", coded("page 2 failed again", ErrorCode::kOcrPageFailed));
    twice = co_await orchestrator->start_import(other);
  }());
  // The first four calls are a.pdf, which stops at embed without a second try. The last two are
  // b.pdf: one parse, one retry and no third attempt.
  EXPECT_EQ(stages->calls, (std::vector<std::string>{"parse", "clean", "chunk", "embed", "parse", "parse"}));
  for (const auto& [id, detail, code] :
       {std::tuple{no_retry, "embed", "embedding_not_configured"}, std::tuple{twice, "parse", "ocr_page_failed"}}) {
    const auto progress = logged.store->get_progress(id).value();
    EXPECT_EQ(progress.at("stage").as_string(), "failed");
    EXPECT_EQ(progress.at("stage_detail").as_string(), detail);
    EXPECT_EQ(progress.at("error_code").as_string(), code);
    EXPECT_EQ(status(id), "failed");
  }
  // The paper keeps the message of the last attempt, not of the first.
  EXPECT_EQ(logged.store->get_paper(twice)->at("error_msg").as_string(), "page 2 failed again");
  for (const auto& log : logged.store->list_import_logs()) EXPECT_EQ(log.at("status").as_string(), "failed");
}

TEST_F(OrchestratorTest, ResumeStartsAtTheFailedStageAndReimportReplacesAFailedPaper) {
  stages->fail_next("chunk", coded("bad chunk", ErrorCode::kOcrInvalidKey));  // not retried
  const std::string file = write_pdf("a.pdf", "a");
  auto orchestrator = make();
  std::string id, resumed_writes_from;
  run_on_loop([&]() -> asio::awaitable<void> {
    id = co_await orchestrator->start_import(file);
    co_await until([&] { return !orchestrator->is_running(id); });
    EXPECT_EQ(status(id), "failed");
    // The count before the resume is the index of its first write in the log.
    const std::size_t before = logged.writes(id).size();
    stages->calls.clear();
    EXPECT_EQ(co_await orchestrator->start_resume(id), id);
    co_await until([&] { return !orchestrator->is_running(id); });
    const auto writes = logged.writes(id);
    EXPECT_EQ(writes[before].at("stage").as_string(), "chunk");      // the resume's own write
    EXPECT_EQ(writes[before + 1].at("stage").as_string(), "chunk");  // first report: chunk entry
    EXPECT_EQ(writes[before + 1].at("event_seq").as_int64(), 1);
    // The resume still calls parse and clean, whose products are needed to reach chunk again, yet
    // the progress writes above start at chunk. Progress therefore does not fall back to an
    // earlier stage while the work is redone.
    EXPECT_EQ(stages->calls, (std::vector<std::string>{"parse", "clean", "chunk", "embed", "index"}));
    EXPECT_EQ(status(id), "completed");
    EXPECT_TRUE(logged.store->get_progress(id)->at("error_code").is_null()) << "success clears the code";
  }());
  EXPECT_EQ(OrchestratorTest::status(id), "completed");

  // A failed paper's file imported again: the old paper goes, a new one comes.
  logged.store->update_paper(id, json::object{{"status", "failed"}});
  run_on_loop([&]() -> asio::awaitable<void> {
    // The old records must be gone by the time start_import returns; nothing here waits for the
    // new run.
    const std::string new_id = co_await orchestrator->start_import(file);
    EXPECT_NE(new_id, id);
    EXPECT_FALSE(logged.store->get_paper(id));
    EXPECT_FALSE(logged.store->get_progress(id));
  }());
  EXPECT_EQ(stages->removed_keywords.back(), id);
}

TEST_F(OrchestratorTest, RetryOfAPaperClearedByAReimportWritesNothingMore) {
  stages->fail_next("embed", std::make_exception_ptr(std::runtime_error("timeout")));
  stages->hold = "embed";
  // With one call let through, the first embed takes the timeout and leads to a rollback and a
  // retry, whose embed then stops at the gate. That leaves the old run alive while its paper is
  // imported again.
  stages->hold_skip = 1;  // attempt 1's embed fails at once; attempt 2's waits
  const std::string file = write_pdf("a.pdf", "a");
  auto orchestrator = make();
  std::string old_id, new_id;
  std::size_t old_writes = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    old_id = co_await orchestrator->start_import(file);
    co_await until([&] { return stages->held() == 1; });
    // The rollback after the first attempt has marked the paper failed although its retry is under
    // way. This is the state in which the same file is accepted again and not refused as a
    // duplicate.
    EXPECT_EQ(status(old_id), "failed");
    // Only later calls are affected: the new paper's embed passes freely, while the old run's gate
    // stays shut until release_one().
    stages->hold.clear();
    old_writes = logged.writes(old_id).size();
    new_id = co_await orchestrator->start_import(file);
    const std::size_t new_writes = logged.writes(new_id).size();
    co_await until([&] { return !orchestrator->is_running(new_id); });
    // Taken once the new run has ended, so only the old run could still add an index call. An
    // equal count after its release shows that it stopped before indexing.
    const std::size_t index_calls_before_release = std::count(stages->calls.begin(), stages->calls.end(), "index");
    stages->release_one();
    co_await until([&] { return !orchestrator->is_running(old_id); });
    EXPECT_EQ(std::count(stages->calls.begin(), stages->calls.end(), "index"), index_calls_before_release);
    EXPECT_GT(logged.writes(new_id).size(), new_writes);
  }());
  EXPECT_FALSE(logged.store->get_paper(old_id));
  EXPECT_FALSE(logged.store->get_progress(old_id));
  // The trigger's table keeps its rows when the progress row is deleted, so a late write by the
  // old run would still be counted here.
  EXPECT_EQ(logged.writes(old_id).size(), old_writes);  // nothing written after the clearing
  EXPECT_EQ(status(new_id), "completed");
  EXPECT_EQ(logged.store->get_progress(new_id)->at("stage").as_string(), "done");
}

TEST_F(OrchestratorTest, RollbackCleansBothIndexesEvenWhenOneFails) {
  stages->vectors_throw = true;
  // Calls the rollback functions directly, with no orchestrator. The chunk count of 5 is set so
  // that a later reset to 0 can be seen.
  const std::string id = logged.store->add_paper({.file_path = "x.pdf", .file_hash = "h", .status = "pending"});
  logged.store->update_chunk_count(id, 5);
  PipelineContext ctx;
  ctx.paper_id = id;
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await cleanup_failed_paper(*stages, *logged.store, ctx, std::string("解析失败"));
  }());
  // The vector removal throws, but the keyword removal must still be carried out, exactly once.
  EXPECT_EQ(stages->removed_keywords, std::vector<std::string>{id});
  const auto paper = logged.store->get_paper(id).value();
  EXPECT_EQ(paper.at("status").as_string(), "failed");
  EXPECT_EQ(paper.at("error_msg").as_string(), "解析失败");
  EXPECT_EQ(paper.at("chunk_count").as_int64(), 5) << "the vectors may still be there";

  // Once both indexes are clean, the record counts no chunk.
  stages->vectors_throw = false;
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await cleanup_failed_paper(*stages, *logged.store, ctx, std::string("解析失败"));
  }());
  EXPECT_EQ(logged.store->get_paper(id)->at("chunk_count").as_int64(), 0);

  // Adds a progress row so that there is one to delete. cleanup_for_reimport is called without
  // co_await and removes both records, where cleanup_failed_paper keeps the paper and marks it
  // failed.
  logged.store->save_progress(id, "x.pdf", "h");
  cleanup_for_reimport(*stages, *logged.store, id);
  EXPECT_FALSE(logged.store->get_paper(id));
  EXPECT_FALSE(logged.store->get_progress(id));
}

// Positions count from 0 in the order parse, clean, chunk, embed, index. A text that names no
// working stage, such as a batch's step text, gives 0, the place of the first stage.
TEST(StagePosition, WorkingStagesByPositionOtherTextsZero) {
  EXPECT_EQ(PipelineOrchestrator::stage_position("chunk"), 2);
  EXPECT_EQ(PipelineOrchestrator::stage_position("index"), 4);
  for (const char* text : {"pending", "failed", "done", "", "batch_2"})
    EXPECT_EQ(PipelineOrchestrator::stage_position(text), 0) << text;
}

}  // namespace
}  // namespace rag
