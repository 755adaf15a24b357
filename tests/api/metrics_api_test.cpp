// GET /metrics of an in-process service: the library counted at scrape time, and the searches,
// query embeddings (sent or found stored) and reranks its components recorded.
#include "metrics/exposition_parser.hpp"

#include "support/library_fixture.hpp"
#include "support/local_models.hpp"

namespace rag::test {
namespace {

class MetricsApi : public LibraryFixture {
 protected:
  // One local process answers both the embedding and the rerank requests, since both base URLs in
  // the settings below point at it.
  LocalModelsProcess models{{"--dimension", "8"}};

  // Each scrape also checks the status and the exact content type before the body is parsed.
  metrics::Exposition scrape() {
    const auto answer = call("GET", "/metrics");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return metrics::parse_exposition(answer.body);
  }
};

TEST_F(MetricsApi, CountsTheLibraryAndTheSearchesWithTheirModelRequests) {
  // The settings are written before start() so that the service comes up with them. The embedding
  // max_retries of 2 gives two attempts in all, not two extra ones, and the counts at the end rely
  // on that.
  write_settings(R"({"rag_database": {"embedding": {"api_key": "k", "base_url": ")" + models.base_url() +
                 R"(", "max_retries": 2}, "retrieval": {"keyword_fallback": true},
                   "rerank": {"enabled": true, "api_key": "k", "base_url": ")" +
                 models.base_url() + R"(", "max_retries": 1}}})");
  start();
  add_paper("alpha", 3, 2020, "量子 计算 的 纠错 方法");
  sqlite().soft_delete_paper(add_paper("beta", 2, 2020, "蛋白质 结构 预测"));
  add_paper("gamma", 1, 2021, "量子 纠错");

  auto e = scrape();
  EXPECT_EQ(e.sum("rag_library_papers", {{"status", "completed"}}), 2);
  EXPECT_EQ(e.sum("rag_library_papers"), 2);
  EXPECT_EQ(e.sum("rag_library_trashed_papers"), 1);
  // Chunks of the trashed paper still count: 3 of alpha, 2 of beta and 1 of gamma make 6, although
  // the paper count above leaves beta out.
  EXPECT_EQ(e.sum("rag_library_chunks"), 6);
  EXPECT_EQ(e.sum("rag_import_limit"), static_cast<double>(app.components.config.max_concurrent_imports));
  EXPECT_EQ(e.sum("rag_imports_running"), 0);
  EXPECT_EQ(e.sum("rag_searches_total"), 0);

  ASSERT_EQ(call("POST", "/search", R"({"query": "量子 纠错", "top_k": 2})").status, 200u);
  // The next query differs from the first, so its vector is not stored and has to be requested.
  // Both attempts meet this fault, and the search still answers 200 through the keyword fallback.
  models.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  const auto degraded = call("POST", "/search", R"({"query": "量子 计算", "top_k": 2})");
  ASSERT_EQ(degraded.status, 200u);
  ASSERT_TRUE(degraded.headers.contains("x-search-degraded"));
  // The first query's vector is stored: the service is not asked again.
  const auto stored = call("POST", "/search", R"({"query": "量子 纠错", "top_k": 2})");
  ASSERT_EQ(stored.status, 200u);
  EXPECT_FALSE(stored.headers.contains("x-search-degraded"));

  e = scrape();
  EXPECT_EQ(e.sum("rag_searches_total"), 3);
  EXPECT_EQ(e.sum("rag_searches_degraded_total"), 1);
  EXPECT_EQ(e.sum("rag_search_failures_total"), 0);
  EXPECT_EQ(e.sum("rag_search_duration_seconds_count"), 3);
  // One query embedded, then two attempts refused with 503: one of them a retry.
  EXPECT_EQ(e.sum("rag_model_requests_total", {{"service", "embedding"}}), 3);
  EXPECT_EQ(e.sum("rag_model_request_failures_total", {{"service", "embedding"}}), 2);
  EXPECT_EQ(e.sum("rag_model_request_retries_total", {{"service", "embedding"}}), 1);
  // Misses count lookups, not requests: the first and the degraded query miss once each, though
  // together they send three requests. The repeated query is the single hit.
  EXPECT_EQ(e.sum("rag_cache_misses_total", {{"cache", "embedding"}}), 2);
  EXPECT_EQ(e.sum("rag_cache_hits_total", {{"cache", "embedding"}}), 1);
  EXPECT_EQ(e.sum("rag_model_requests_total", {{"service", "rerank"}}), 3);  // one per search
  EXPECT_EQ(e.sum("rag_model_request_failures_total", {{"service", "rerank"}}), 0);
  EXPECT_EQ(e.sum("rag_model_requests_total", {{"service", "ocr"}}), 0);
}

}  // namespace
}  // namespace rag::test
