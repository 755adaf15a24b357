/*
 * These tests cover how progress reports become an overall percent, which reports the reporter
 * keeps, and how a stored record turns into an event for clients. Reports go through emit into an
 * SQLite store in a temporary directory, and the checks read the row back, with event_seq serving
 * as the count of kept reports. The reporter holds state per paper between calls, so the order of
 * the emits within a test matters. The event tests need neither store nor loop: they build a
 * record by hand and compare the resulting JSON.
 */
#include "ingestion/orchestrator/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ingestion/orchestrator/progress_event.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "support/loop_runner.hpp"
#include "support/temp_dir.hpp"

namespace rag {
namespace {

namespace asio = boost::asio;
using test::run_on_loop;

TEST(OverallPercent, FollowsStageRangesAndCounts) {
  struct Case {
    PipelineStage stage;
    int step, total;
    std::optional<int> extracted, pages;
    int expected;
  };
  // Each stage owns a slice of the 0 to 100 scale and its progress is scaled into it. Parse covers
  // 0 to 60, so 17 of 30 pages gives 34. Embed covers 61 to 97, so 3 of 7 batches gives 61 + 36 *
  // 3 / 7 = 76.4, truncated to 76. Pending stays at 0 even with step counts.
  const Case cases[] = {
      {PipelineStage::kParse, 0, 0, 17, 30, 34},  // page counts
      {PipelineStage::kEmbed, 3, 7, {}, {}, 76},  // batches
      {PipelineStage::kFailed, 0, 0, {}, {}, 0},
      {PipelineStage::kDone, 0, 0, {}, {}, 100},
      {PipelineStage::kPending, 5, 10, {}, {}, 0},
      {PipelineStage::kEmbed, 0, 0, {}, {}, 61},  // completion: the low end
      {PipelineStage::kEmbed, 9, 7, {}, {}, 97},  // clamped to the high end
      {PipelineStage::kParse, 1, 1, 0, 0, 60},    // no page total: step rule
      {PipelineStage::kParse, 0, 0, 40, 30, 60},  // pages clamped
      {PipelineStage::kChunk, 1, 2, {}, {}, 60},  // 60.5 truncated
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressReporter::compute_overall_percent(c.stage, c.step, c.total, c.extracted, c.pages), c.expected)
        << stage_value(c.stage) << " " << c.step << "/" << c.total;
}

TEST(ProgressReporterSettings, NonPositiveValuesTakeDefaults) {
  // The arguments are the interval, the ratio and the settle delay. Zero and negative values both
  // count as unset. No report is emitted here, so a null store is enough.
  ProgressReporter reporter(nullptr, 0, -1, 0);
  EXPECT_DOUBLE_EQ(reporter.throttle_interval(), 0.2);
  EXPECT_DOUBLE_EQ(reporter.throttle_ratio(), 0.01);
  EXPECT_DOUBLE_EQ(reporter.failed_settle_delay(), 0.5);
  ProgressReporter configured(nullptr, 1.5, 0.1, 2);
  EXPECT_DOUBLE_EQ(configured.failed_settle_delay(), 2);
}

class ReporterTest : public ::testing::Test {
 protected:
  // The path comes from tmp, so tmp has to be declared before store: members are built in
  // declaration order and destroyed in reverse, which also releases the store before its
  // directory.
  ReporterTest() : store(std::make_shared<SQLiteStore>(tmp.path() / "metadata.db")) {
    store->initialize();
    ctx.paper_id = "p1";
    ctx.file_path = "/abs/p1.pdf";
    ctx.file_hash = std::string(64, 'a');
  }
  // Reads the row afresh on each call and expects it to exist, so a test calls it only after at
  // least one report was kept.
  boost::json::object record() { return store->get_progress("p1").value(); }

  test::TempDir tmp;
  std::shared_ptr<SQLiteStore> store;
  PipelineContext ctx;
};

TEST_F(ReporterTest, ThrottleKeepsFirstForcedAndStepMovesOnly) {
  // A throttle interval far longer than the test: only the step test and force keep reports.
  ProgressReporter reporter(store, 1000, 0.01, 0.5);
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. That is enough because run_on_loop returns only once the coroutine has
  // finished.
  run_on_loop([&]() -> asio::awaitable<void> {
    {
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .step = 0, .total = 500};
      co_await reporter.emit(ctx, std::move(named_report));
    }  // first: kept
    EXPECT_EQ(record().at("event_seq").as_int64(), 1);
    {
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .percent = 61, .force = true};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    {
      // Not forced, no step moved and the interval has not passed, so none of the reasons to keep
      // a report applies and event_seq stays at 2.
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .step = 0, .total = 0};
      co_await reporter.emit(ctx, std::move(named_report));
    }  // dropped
    EXPECT_EQ(record().at("event_seq").as_int64(), 2);
    for (int step = 1; step <= 4; ++step)  // threshold 500 * 0.01 = 5 steps
    {
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .step = step, .total = 500};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    EXPECT_EQ(record().at("event_seq").as_int64(), 2);
    {
      // The distance is measured from the last kept report, not from the last one seen. Were the
      // dropped steps 1 to 4 to move that mark, step 5 would be only one step away and would be
      // dropped too.
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .step = 5, .total = 500};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    EXPECT_EQ(record().at("event_seq").as_int64(), 3);
    EXPECT_EQ(record().at("step").as_int64(), 5);
    // With 7 batches the threshold is one step: every batch is kept.
    for (int step = 1; step <= 7; ++step) {
      ProgressReport named_report{.stage = PipelineStage::kEmbed, .step = step, .total = 7};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    // 7 * 0.01 is below one step, so the threshold rises to one. The seven reports add to the
    // earlier three, including step 1, which comes after a kept step 5 and so moves backwards.
    EXPECT_EQ(record().at("event_seq").as_int64(), 10);
    EXPECT_EQ(record().at("percent").as_int64(), 97);
  }());
}

TEST_F(ReporterTest, SavesColumnsKeepsStickyOnesAndRestartsAfterPop) {
  ProgressReporter reporter(store, 1000, 0.01, 0.5);
  run_on_loop([&]() -> asio::awaitable<void> {
    {
      ProgressReport named_report{.stage = PipelineStage::kParse,
                                  .stage_detail = "OCR 解析中:17/30 页",
                                  .extracted_pages = 17,
                                  .total_pages = 30};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    auto r = record();
    EXPECT_EQ(r.at("percent").as_int64(), 34);
    EXPECT_EQ(r.at("stage_detail").as_string(), "OCR 解析中:17/30 页");
    EXPECT_TRUE(r.at("batch_id").is_null());
    // A completion without percent writes the low end; the page counts stay.
    {
      // The percent is worked out from this report alone: the stored 17 of 30 pages is kept in the
      // row but does not bring back 34. The detail text, unlike the page counts, is cleared when a
      // report leaves it out.
      ProgressReport named_report{.stage = PipelineStage::kParse, .force = true};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    r = record();
    EXPECT_EQ(r.at("percent").as_int64(), 0);
    EXPECT_TRUE(r.at("stage_detail").is_null());
    EXPECT_EQ(r.at("extracted_pages").as_int64(), 17);
    EXPECT_EQ(r.at("total_pages").as_int64(), 30);
    {
      ProgressReport named_report{.stage = PipelineStage::kFailed,
                                  .percent = 0,
                                  .force = true,
                                  .error_msg = "boom",
                                  .error_code = ErrorCode::kOcrPageFailed};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    {
      // The same failure reported again without a code, as a second handler further out might do;
      // it must not erase the code of the first.
      ProgressReport named_report{.stage = PipelineStage::kFailed, .percent = 0, .force = true, .error_msg = "boom"};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    r = record();
    EXPECT_EQ(r.at("event_seq").as_int64(), 4);
    EXPECT_EQ(r.at("error_code").as_string(), "ocr_page_failed");  // a code stays once written
    // Drops the remembered state of the paper, so the next run numbers its events from 1 and does
    // not inherit the error columns of the failed one.
    reporter.pop_state("p1");
    {
      ProgressReport named_report{.stage = PipelineStage::kParse, .percent = 0, .force = true};
      co_await reporter.emit(ctx, std::move(named_report));
    }
    EXPECT_EQ(record().at("event_seq").as_int64(), 1);
    EXPECT_TRUE(record().at("error_msg").is_null());
  }());
}

TEST_F(ReporterTest, WritesOfOnePaperLandInSequenceOrder) {
  ProgressReporter reporter(store, 1000, 0.01, 0.5);
  constexpr int kReports = 60;
  run_on_loop([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // The reports are spawned without waiting for one another, so their writes may overlap.
    // Detached discards any exception, which leaves the stored row as the only evidence of what
    // happened.
    for (int i = 1; i <= kReports; ++i)
      asio::co_spawn(executor,
                     reporter.emit(ctx, {.stage = PipelineStage::kEmbed, .step = i, .total = kReports, .force = true}),
                     asio::detached);
  }());
  const auto r = record();
  // The row holds the last write. If an earlier report landed after a later one, a number below 60
  // would remain here; the step check shows that numbers follow the spawn order.
  EXPECT_EQ(r.at("event_seq").as_int64(), kReports);
  EXPECT_EQ(r.at("step").as_int64(), kReports);
}

TEST(ProgressEvent, KeysInOrderAndTextAsIs) {
  boost::json::object rec{{"paper_id", "p1"},
                          {"stage", "failed"},
                          {"percent", 0},
                          {"step", 0},
                          {"total", 0},
                          {"event_seq", 5},
                          {"batch_id", nullptr},
                          {"updated_at", "2026-01-02T03:04:05.5+00:00"},
                          {"stage_detail", "embed"},
                          {"extracted_pages", nullptr},
                          {"total_pages", 2},
                          {"error_msg", "服务失败"},
                          {"error_code", "ocr_page_failed"}};
  // The key order and the spacing are part of the expected text. A null batch_id becomes an empty
  // string, while the null extracted_pages is left out; updated_at and error_msg are renamed to
  // server_iso and error.
  EXPECT_EQ(progress_event_json(build_progress_event("p1", rec, nullptr, 1700000000.25)),
            R"({"paper_id": "p1", "stage": "failed", "percent": 0, "step": 0, "total": 0, "event_seq": 5, )"
            R"("batch_id": "", "server_ts": 1700000000.25, "server_iso": "2026-01-02T03:04:05.5+00:00", )"
            R"("stage_detail": "embed", "total_pages": 2, "error": "服务失败", "error_code": "ocr_page_failed"})");
}

TEST(ProgressEvent, MissingPercentTakesStartPercentAndDoneCarriesChunkCount) {
  boost::json::object rec{{"stage", "embed"}, {"percent", nullptr}, {"step", 1},        {"total", 3},
                          {"event_seq", 2},   {"error_msg", ""},    {"updated_at", "t"}};
  // The percent is the low end of the embed range, although step 1 of 3 would scale to 73: the
  // counts are not used to fill a missing percent. An empty error_msg counts as no error.
  const auto embed = build_progress_event("p1", rec, nullptr, 1.0);
  EXPECT_EQ(embed.at("percent").as_int64(), 61);
  EXPECT_FALSE(embed.contains("error"));
  EXPECT_FALSE(embed.contains("chunk_count"));
  rec["stage"] = "done";
  rec["percent"] = 100;
  const boost::json::object paper{{"chunk_count", 12}};
  EXPECT_EQ(build_progress_event("p1", rec, &paper, 1.0).at("chunk_count").as_int64(), 12);
  // A done event carries chunk_count even when no paper row is at hand, with 0 in its place.
  EXPECT_EQ(build_progress_event("p1", rec, nullptr, 1.0).at("chunk_count").as_int64(), 0);
  // An unknown stage name is tolerated and starts at 0.
  rec["stage"] = "whatever";
  rec["percent"] = nullptr;
  EXPECT_EQ(build_progress_event("p1", rec, nullptr, 1.0).at("percent").as_int64(), 0);
}

}  // namespace
}  // namespace rag
