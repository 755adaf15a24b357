// Each model service client records its requests, their failures and its retries in the
// metrics it was given.
#include "clients/embedding_client.hpp"
#include "clients/ocr_client.hpp"
#include "clients/reranker_client.hpp"
#include "metrics/exposition_parser.hpp"
#include "metrics/service_metrics.hpp"
#include "support/local_models.hpp"
#include "support/loop_runner.hpp"
#include "support/text_pdf.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

using metrics::ModelService;
using test::run_on_loop;
using test::shared_local_models;

// timed is the sample count of the duration metric, so requests equal to timed means that each
// attempt was also timed, failed ones included.
struct RequestCounts {
  double requests, failures, retries, timed;
  bool operator==(const RequestCounts&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it the counts would show as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const RequestCounts& c) {
  return out << "requests " << c.requests << " failures " << c.failures << " retries " << c.retries << " timed "
             << c.timed;
}

// Renders the metrics to text and parses that text again, so the tests compare what a reader of
// the exposition gets, not internal counters. The service label keeps the clients' counts apart.
RequestCounts counts_of(metrics::ServiceMetrics& metrics, const char* service) {
  const auto e = metrics::parse_exposition(metrics.render({}));
  const std::map<std::string, std::string> labels{{"service", service}};
  return {e.sum("rag_model_requests_total", labels), e.sum("rag_model_request_failures_total", labels),
          e.sum("rag_model_request_retries_total", labels), e.sum("rag_model_request_duration_seconds_count", labels)};
}

TEST(ModelRequestMetrics, EmbeddingAttemptsAndRetriesAreCounted) {
  auto& server = shared_local_models();
  // Only the first request fails. Both texts fit into one batch of 8, so the call makes two
  // attempts: one failure, one retry, two timed requests.
  server.set_faults(R"([{"endpoint": "embeddings", "nth": 1, "status": 503}])");
  metrics::ServiceMetrics metrics;
  clients::EmbeddingClientSettings settings;
  settings.api_key = "k";
  settings.base_url = server.base_url();
  settings.model = "m";
  settings.batch_size = 8;
  settings.max_concurrency = 1;
  settings.max_retries = 2;
  clients::EmbeddingClient client(settings, {}, nullptr, metrics.model_requests(ModelService::kEmbedding));
  EXPECT_EQ(run_on_loop(client.embed({"a", "b"})).size(), 2u);
  EXPECT_EQ(counts_of(metrics, "embedding"), (RequestCounts{2, 1, 1, 2}));
  // The embedding client's attempts must not show up under another service.
  EXPECT_EQ(counts_of(metrics, "rerank"), (RequestCounts{0, 0, 0, 0}));
}

TEST(ModelRequestMetrics, RerankFailuresAreCountedAfterTheLastAttempt) {
  auto& server = shared_local_models();
  // Without "nth" the fault hits every request. max_retries counts attempts here, so 2 gives two
  // requests, two failures and a single retry between them.
  server.set_faults(R"([{"endpoint": "rerank", "status": 500}])");
  metrics::ServiceMetrics metrics;
  clients::RerankerClientSettings settings;
  settings.api_key = "k";
  settings.base_url = server.base_url();
  settings.max_retries = 2;
  settings.base_backoff = 0;
  clients::RerankerClient client(settings, {}, metrics.model_requests(ModelService::kRerank));
  EXPECT_THROW(run_on_loop(client.rerank("q", {"x", "y"})), std::exception);
  EXPECT_EQ(counts_of(metrics, "rerank"), (RequestCounts{2, 2, 1, 2}));
}

// A refused key is a failed request that is not retried (the next key is tried at once); an
// empty answer is a failed request retried after a wait.
TEST(ModelRequestMetrics, OcrRequestsRefusedKeysAndRetriesAreCounted) {
  auto& server = shared_local_models();
  test::TempDir dir;
  const std::string path = dir.write("one.pdf", test::make_text_pdf({"Page-01 of the test document"})).string();
  metrics::ServiceMetrics metrics;
  clients::DeepSeekOcrSettings settings;
  // The second key is what lets the first parse succeed once k1 is refused.
  settings.api_keys = {"k1", "k2"};
  settings.base_url = server.base_url();
  settings.retry_backoff = 0.001;
  clients::DeepSeekOcrClient client(settings, {}, nullptr, metrics.model_requests(ModelService::kOcr));

  server.set_faults(R"([{"endpoint": "chat/completions", "key": "k1", "status": 401}])");
  EXPECT_EQ(run_on_loop(client.parse_pdf(path)).total_pages, 1);
  // k1 is refused and k2 succeeds: two requests, one failure and no retry, because changing the
  // key is not counted as one.
  EXPECT_EQ(counts_of(metrics, "ocr"), (RequestCounts{2, 1, 0, 2}));

  server.set_faults(R"([{"endpoint": "chat/completions", "nth": 1, "empty": "length"}])");
  EXPECT_EQ(run_on_loop(client.parse_pdf(path)).total_pages, 1);
  // The counters go on from the first parse: 2 + 2 requests, 1 + 1 failures, 0 + 1 retries.
  EXPECT_EQ(counts_of(metrics, "ocr"), (RequestCounts{4, 2, 1, 4}));
}

}  // namespace
}  // namespace rag
