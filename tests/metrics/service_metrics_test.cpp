/*
 * Drives the service's metrics from the recording side and checks them from the scraping side.
 * Recorders obtained from a ServiceMetrics count events as they happen, while gauges such as
 * library size come from a ScrapeState handed over at render time. Assertions go through the
 * rendered text, parsed back into an Exposition, so names, labels and types are checked as a
 * scraper would see them. The last test covers recorders that have no ServiceMetrics behind them,
 * or have outlived it.
 */
#include "metrics/service_metrics.hpp"

#include "metrics/exposition_parser.hpp"
#include "metrics/histogram_quantile.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace rag::metrics {
namespace {

// Renders and parses in one go; the result is a snapshot, so events recorded later need another
// scrape to show up.
Exposition scrape(ServiceMetrics& metrics, const ScrapeState& state = {}) {
  return parse_exposition(metrics.render(state));
}

TEST(ServiceMetrics, EveryFamilyIsDeclaredWithItsType) {
  ServiceMetrics metrics;
  // Families whose labels come with the events are shown from their first series on.
  const std::set<std::string> shown_once_used = {"rag_imports_finished_total", "rag_import_stage_duration_seconds",
                                                 "rag_library_papers"};
  const std::map<std::string, std::string> expected = {
      {"rag_imports_started_total", "counter"},
      {"rag_imports_finished_total", "counter"},
      {"rag_import_retries_total", "counter"},
      {"rag_import_stage_duration_seconds", "histogram"},
      {"rag_pages_parsed_total", "counter"},
      {"rag_model_requests_total", "counter"},
      {"rag_model_request_failures_total", "counter"},
      {"rag_model_request_retries_total", "counter"},
      {"rag_model_request_duration_seconds", "histogram"},
      {"rag_cache_hits_total", "counter"},
      {"rag_cache_misses_total", "counter"},
      {"rag_searches_total", "counter"},
      {"rag_search_failures_total", "counter"},
      {"rag_searches_degraded_total", "counter"},
      {"rag_search_duration_seconds", "histogram"},
      {"rag_library_papers", "gauge"},
      {"rag_library_trashed_papers", "gauge"},
      {"rag_library_chunks", "gauge"},
      {"rag_imports_running", "gauge"},
      {"rag_imports_waiting", "gauge"},
      {"rag_import_limit", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // Must be scraped before the first event: the zero checks and the reduced family list below
  // describe an untouched service.
  const Exposition exposition = scrape(metrics);
  // Series with fixed labels exist, at zero, before anything happened.
  for (const char* service : {"embedding", "ocr", "rerank"})
    EXPECT_EQ(exposition.sum("rag_model_request_duration_seconds_count", {{"service", service}}), 0) << service;
  EXPECT_EQ(exposition.sum("rag_pages_parsed_total", {{"channel", "ocr"}}), 0);
  std::map<std::string, std::string> unused = expected;
  for (const auto& name : shown_once_used) unused.erase(name);
  // Compares the whole map, so a family that is missing, extra or of another type fails here. A
  // new metric has to be added to the expected list, and to shown_once_used if its labels arrive
  // with events.
  EXPECT_EQ(exposition.types, unused);

  // One finished import, one stage and one paper status give the three late families their first
  // series, after which the full list must appear.
  metrics.imports().record_finished(ImportOutcome::kCompleted, std::nullopt);
  metrics.imports().record_stage("embed", 1);
  ScrapeState state;
  state.library.papers_by_status = {{"completed", 1}};
  EXPECT_EQ(scrape(metrics, state).types, expected);
  EXPECT_GT(exposition.sum("process_resident_memory_bytes"), 0);
  EXPECT_GT(exposition.sum("process_open_fds"), 0);
  // Tells a Unix timestamp in seconds from an uptime or a small counter, which would be far below
  // 1.6e9.
  EXPECT_GT(exposition.sum("process_start_time_seconds"), 1.6e9);
}

TEST(ServiceMetrics, RecordersMoveTheirSeries) {
  ServiceMetrics metrics;
  const ImportMetrics imports = metrics.imports();
  imports.record_started(ImportKind::kImport);
  imports.record_started(ImportKind::kResume);
  imports.record_finished(ImportOutcome::kCompleted, std::nullopt);
  imports.record_finished(ImportOutcome::kFailed, "ocr_page_failed");
  imports.record_finished(ImportOutcome::kFailed, "ocr_page_failed");
  imports.record_retry();
  imports.record_stage("parse", 0.3);
  imports.record_pages(PageChannel::kOcr, 12);
  imports.record_pages(PageChannel::kLocal, 3);
  {
    // A started request is a scope object that reports when it is marked or destroyed. The
    // enclosing block makes both end before the scrape.
    auto ok = metrics.model_requests(ModelService::kEmbedding).start_request();
    ok.succeeded();
    // Left unmarked on purpose: leaving the block without succeeded() counts as a failure.
    // Embedding thus ends with 2 requests, 1 failure and 2 durations.
    auto failed = metrics.model_requests(ModelService::kEmbedding).start_request();
  }
  // A retry is counted apart from requests, so the OCR service shows one retry and still zero
  // requests.
  metrics.model_requests(ModelService::kOcr).record_retry();
  metrics.cache(CacheName::kOcrPage).record_lookup(true);
  // The arguments are hits, then misses, for a batch of 7 lookups.
  metrics.cache(CacheName::kEmbedding).record_lookups(5, 2);
  {
    auto search = metrics.searches().start_search();
    search.succeeded();
    search.succeeded();  // a call ends once
  }
  metrics.searches().record_degraded();
  try {
    // The exception unwinds past the search before it is marked, so its destructor records the
    // failure. With the search above that makes 2 searches, 1 failed and 2 durations.
    auto failing = metrics.searches().start_search();
    throw std::runtime_error("embedding service down");
  } catch (const std::runtime_error&) {}

  const Exposition e = scrape(metrics);
  EXPECT_EQ(e.sum("rag_imports_started_total", {{"kind", "import"}}), 1);
  EXPECT_EQ(e.sum("rag_imports_started_total", {{"kind", "resume"}}), 1);
  EXPECT_EQ(e.sum("rag_imports_started_total", {{"kind", "reprocess"}}), 0);
  // An import that finishes without an error code is labelled "none", so the code label is present
  // for successes too.
  EXPECT_EQ(e.sum("rag_imports_finished_total", {{"outcome", "completed"}, {"code", "none"}}), 1);
  EXPECT_EQ(e.sum("rag_imports_finished_total", {{"outcome", "failed"}, {"code", "ocr_page_failed"}}), 2);
  EXPECT_EQ(e.sum("rag_import_retries_total"), 1);
  EXPECT_EQ(e.sum("rag_import_stage_duration_seconds_count", {{"stage", "parse"}}), 1);
  EXPECT_DOUBLE_EQ(e.sum("rag_import_stage_duration_seconds_sum", {{"stage", "parse"}}), 0.3);
  // Buckets are cumulative, so the 0.3 s stage is absent at the 0.25 bound and counted from 0.5
  // upwards.
  EXPECT_EQ(e.sum("rag_import_stage_duration_seconds_bucket", {{"stage", "parse"}, {"le", "0.25"}}), 0);
  EXPECT_EQ(e.sum("rag_import_stage_duration_seconds_bucket", {{"stage", "parse"}, {"le", "0.5"}}), 1);
  EXPECT_EQ(e.sum("rag_pages_parsed_total", {{"channel", "ocr"}}), 12);
  EXPECT_EQ(e.sum("rag_pages_parsed_total", {{"channel", "local"}}), 3);
  EXPECT_EQ(e.sum("rag_model_requests_total", {{"service", "embedding"}}), 2);
  EXPECT_EQ(e.sum("rag_model_request_failures_total", {{"service", "embedding"}}), 1);
  EXPECT_EQ(e.sum("rag_model_request_duration_seconds_count", {{"service", "embedding"}}), 2);
  EXPECT_EQ(e.sum("rag_model_request_retries_total", {{"service", "ocr"}}), 1);
  EXPECT_EQ(e.sum("rag_model_requests_total", {{"service", "ocr"}}), 0);
  EXPECT_EQ(e.sum("rag_cache_hits_total", {{"cache", "ocr_page"}}), 1);
  EXPECT_EQ(e.sum("rag_cache_misses_total", {{"cache", "ocr_page"}}), 0);
  EXPECT_EQ(e.sum("rag_cache_hits_total", {{"cache", "embedding"}}), 5);
  EXPECT_EQ(e.sum("rag_cache_misses_total", {{"cache", "embedding"}}), 2);
  EXPECT_EQ(e.sum("rag_searches_total"), 2);
  EXPECT_EQ(e.sum("rag_search_failures_total"), 1);
  EXPECT_EQ(e.sum("rag_searches_degraded_total"), 1);
  EXPECT_EQ(e.sum("rag_search_duration_seconds_count"), 2);
  // A value comes back only if the rendered histogram has a +Inf bucket, at least one finite
  // bucket and an observation; the latency itself varies between runs and is not compared.
  EXPECT_TRUE(histogram_quantile(0.5, histogram_buckets(e, "rag_search_duration_seconds")).has_value());
}

TEST(ServiceMetrics, ScrapeStateSetsTheGaugesAndAGoneStatusReadsZero) {
  ServiceMetrics metrics;
  ScrapeState state;
  // Filled by position: papers by status, trashed papers, chunks; the next line gives running,
  // waiting and limit.
  state.library = {{{"completed", 4}, {"failed", 1}}, 2, 321};
  state.imports = {1, 3, 2};
  Exposition e = scrape(metrics, state);
  EXPECT_EQ(e.sum("rag_library_papers", {{"status", "completed"}}), 4);
  EXPECT_EQ(e.sum("rag_library_papers", {{"status", "failed"}}), 1);
  EXPECT_EQ(e.sum("rag_library_trashed_papers"), 2);
  EXPECT_EQ(e.sum("rag_library_chunks"), 321);
  EXPECT_EQ(e.sum("rag_imports_running"), 1);
  EXPECT_EQ(e.sum("rag_imports_waiting"), 3);
  EXPECT_EQ(e.sum("rag_import_limit"), 2);

  // The same ServiceMetrics is rendered again without the "failed" status. If its old gauge value
  // lingered, the total below would be 6 instead of 5.
  state.library.papers_by_status = {{"completed", 5}};
  e = scrape(metrics, state);
  EXPECT_EQ(e.sum("rag_library_papers", {{"status", "completed"}}), 5);
  EXPECT_EQ(e.sum("rag_library_papers", {{"status", "failed"}}), 0);
  EXPECT_EQ(e.sum("rag_library_papers"), 5);
}

TEST(ServiceMetrics, DefaultRecordersRecordNothingAndARecorderKeepsItsRegistry) {
  // Default-built recorders are not tied to a ServiceMetrics, and calls on them must simply do
  // nothing. Components can then record without first asking whether metrics are in use.
  const ImportMetrics imports;
  imports.record_started(ImportKind::kImport);
  imports.record_finished(ImportOutcome::kFailed, "x");
  imports.record_stage("parse", 1);
  imports.record_pages(PageChannel::kOcr, 3);
  CacheMetrics().record_lookup(true);
  ModelRequestMetrics().start_request().succeeded();
  SearchMetrics().record_degraded();

  // A recorder keeps the registry alive after the component is gone.
  ModelRequestMetrics kept;
  {
    ServiceMetrics metrics;
    // Copied out of the inner block, where the ServiceMetrics is destroyed at the closing brace.
    kept = metrics.model_requests(ModelService::kRerank);
  }
  // Nothing is asserted: the check is that these calls still run, which would touch freed memory
  // if the recorder merely pointed into the destroyed object.
  kept.start_request().succeeded();
  kept.record_retry();
}

}  // namespace
}  // namespace rag::metrics
