/*
 * Checks the plain-text status report built from a metrics scrape. Each case gives exposition text
 * and a current time; the text is parsed, passed to summarize_status and compared with the
 * complete expected report, so wording, rounding, line order and the final newline all count.
 */
#include "metrics/status_summary.hpp"

#include <gtest/gtest.h>

namespace rag::metrics {
namespace {

struct SummaryCase {
  const char* what;
  const char* exposition;
  // Current time in Unix seconds. Uptime is this minus the scraped start time, so the "up" line is
  // left out when the scrape has no start time, as in the second case.
  std::optional<double> now;
  const char* expected;
};

TEST(StatusSummary, SummarizesAScrape) {
  // In the busy case the leftover 5 seconds of uptime are dropped, and cancelled imports stay out
  // of the 3 failures. OCR hits are 30 of 40 lookups, so 75%; with no lookups the share is
  // omitted. Of 10 searches, p90 is rank 9, four fifths of the way from 0.02 to 2 s: 0.02 + 1.98 *
  // 0.8 = 1.604, printed as 1.60 s.
  const SummaryCase cases[] = {
      {"a busy service",
       "process_start_time_seconds 1000\n"
       "rag_library_papers{status=\"completed\"} 10\n"
       "rag_library_papers{status=\"failed\"} 2\n"
       "rag_library_trashed_papers 1\n"
       "rag_library_chunks 3456\n"
       "rag_imports_running 1\n"
       "rag_imports_waiting 3\n"
       "rag_import_limit 2\n"
       "rag_imports_finished_total{code=\"none\",outcome=\"completed\"} 9\n"
       "rag_imports_finished_total{code=\"ocr_page_failed\",outcome=\"failed\"} 1\n"
       "rag_imports_finished_total{code=\"embedding_failed\",outcome=\"failed\"} 2\n"
       "rag_imports_finished_total{code=\"none\",outcome=\"cancelled\"} 4\n"
       "rag_cache_hits_total{cache=\"ocr_page\"} 30\n"
       "rag_cache_misses_total{cache=\"ocr_page\"} 10\n"
       "rag_cache_hits_total{cache=\"embedding\"} 0\n"
       "rag_cache_misses_total{cache=\"embedding\"} 5\n"
       "rag_searches_total 10\n"
       "rag_searches_degraded_total 1\n"
       "rag_search_failures_total 0\n"
       "rag_search_duration_seconds_bucket{le=\"0.01\"} 0\n"
       "rag_search_duration_seconds_bucket{le=\"0.02\"} 5\n"
       "rag_search_duration_seconds_bucket{le=\"2\"} 10\n"
       "rag_search_duration_seconds_bucket{le=\"+Inf\"} 10\n",
       1000 + 2 * 3600 + 13 * 60 + 5,
       "up: 2h 13m\n"
       "library: 12 papers (10 completed, 2 failed), 1 in the trash, 3456 chunks\n"
       "imports: 1 running, 3 waiting (limit 2)\n"
       "failed imports since start: 3 (embedding_failed 2, ocr_page_failed 1)\n"
       "not sent since start (stored results): 30 OCR pages (75% of lookups), 0 texts to embed (0% of lookups)\n"
       "searches: 10 (1 keyword only, 0 failed), latency p50 20.0 ms, p90 1.60 s, p99 1.96 s\n"},
      {"a service that has done nothing, without a start time", "rag_import_limit 4\n", 5000,
       "library: 0 papers, 0 in the trash, 0 chunks\n"
       "imports: 0 running, 0 waiting (limit 4)\n"
       "failed imports since start: none\n"
       "not sent since start (stored results): 0 OCR pages, 0 texts to embed\n"
       "searches: 0 (0 keyword only, 0 failed)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_status(parse_exposition(c.exposition), c.now), c.expected) << c.what;
}

}  // namespace
}  // namespace rag::metrics
