// End-to-end with the real binaries and Debian's Prometheus server: the server scrapes the
// service's GET /metrics while a paper is imported and searched, and its query API sees the
// target up and the import, page and search counters moved; ragctl status summarizes the same.
#include "support/paper_fixtures.hpp"
#include "support/prometheus_process.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

//! Polls until the query's sum reaches at least `minimum`; the last sum seen (nullopt when the
//! query never answered with a series). Prometheus sees a change only at its next scrape.
std::optional<double> wait_for_at_least(const PrometheusProcess& prometheus, const std::string& promql,
                                        double minimum) {
  std::optional<double> seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < give_up) {
    seen = prometheus.query_sum(promql);
    if (seen && *seen >= minimum) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return seen;
}

std::string run_ragctl(const std::vector<std::string>& args) {
  TempDir dir;
  ChildProcess ragctl(fs::path(RAG_BIN_DIR) / "ragctl", args, {}, dir.path() / "out.txt");
  EXPECT_EQ(ragctl.wait_exit(60), 0);
  return read_file(dir.path() / "out.txt");
}

TEST(MetricsScrape, PrometheusSeesTheTargetUpAndTheImportAndPageCountersMove) {
  if (!fs::exists(PrometheusProcess::kProgram)) GTEST_SKIP() << PrometheusProcess::kProgram << " is not installed";
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  const PrometheusProcess prometheus(service.port());

  const auto metrics = service.request("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  const std::string paper_id = service.upload("版面分析.pdf", write_pdf(chinese_paper()));
  const std::string progress = service.follow_progress(paper_id);
  ASSERT_NE(progress.find(R"("stage": "done")"), std::string::npos) << progress << service.log();
  ASSERT_EQ(service.request("POST", "/search", R"({"query": "版面分析", "top_k": 3})").status, 200u);

  EXPECT_EQ(wait_for_at_least(prometheus, "up{job=\"rag\"}", 1), 1) << prometheus.log();
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_imports_started_total{kind=\"import\"}", 1), 1);
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_imports_finished_total{outcome=\"completed\"}", 1), 1);
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_pages_parsed_total{channel=\"local\"}", 4), 4);
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_import_stage_duration_seconds_count", 5), 5);
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_library_papers{status=\"completed\"}", 1), 1);
  EXPECT_GE(wait_for_at_least(prometheus, "rag_model_requests_total{service=\"embedding\"}", 1).value_or(0), 1);
  EXPECT_EQ(wait_for_at_least(prometheus, "rag_searches_total", 1), 1);
  // Every chunk text was looked up in the store of vectors before it was sent.
  EXPECT_GE(wait_for_at_least(prometheus, "rag_cache_misses_total{cache=\"embedding\"}", 1).value_or(0), 1);
  EXPECT_GT(wait_for_at_least(prometheus, "process_resident_memory_bytes", 1).value_or(0), 0);

  const std::string status = run_ragctl({"status", "--server", "127.0.0.1:" + std::to_string(service.port())});
  EXPECT_NE(status.find("library: 1 papers (1 completed), 0 in the trash, "), std::string::npos) << status;
  EXPECT_NE(status.find("failed imports since start: none"), std::string::npos) << status;
  EXPECT_NE(status.find("searches: 1 (0 keyword only, 0 failed), latency p50 "), std::string::npos) << status;
}

}  // namespace
}  // namespace rag::test
