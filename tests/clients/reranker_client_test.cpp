/*
 * Checks what the reranker client sends, how it orders and cuts the pairs of document index and
 * score it returns, and when it retries or gives up. Most tests first set the shared server's
 * faults, which also clears its request log, then call rerank and read the log. Retries are
 * immediate because the backoff is zero.
 */
#include "clients/reranker_client.hpp"

#include "support/local_models.hpp"
#include "support/loop_runner.hpp"

#include <gtest/gtest.h>

namespace rag::clients {
namespace {

using test::run_on_loop;
using test::shared_local_models;

RerankerClientSettings settings_for(const std::string& base_url) {
  RerankerClientSettings settings;
  settings.api_key = "rerank-key";
  settings.base_url = base_url;
  settings.timeout = 10.0;
  settings.base_backoff = 0.0;
  return settings;
}

// Each third text, starting with number 0, contains "graphene"; of 12 texts these are 0, 3, 6 and
// 9.
std::vector<std::string> documents(int count) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) texts.push_back("document " + std::to_string(i) + (i % 3 == 0 ? " graphene" : ""));
  return texts;
}

TEST(RerankerClient, EmptyDocumentsSendNothing) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  RerankerClient client(settings_for(server.base_url()));
  EXPECT_TRUE(run_on_loop(client.rerank("q", {}, 5)).empty());
  EXPECT_TRUE(server.stats().at("requests").as_array().empty());
}

TEST(RerankerClient, TopNIsCappedAtTheDocumentCount) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  RerankerClient client(settings_for(server.base_url() + "/"));
  // Asks for 50 results from 12 documents, so the request must carry 12.
  const auto pairs = run_on_loop(client.rerank("graphene", documents(12), 50));
  EXPECT_EQ(pairs.size(), 12u);
  const auto stats = server.stats();
  EXPECT_EQ(stats.at("requests").as_array().at(0).at("top_n"), 12);
  EXPECT_EQ(stats.at("requests").as_array().at(0).at("key"), "rerank-key");
  // The best match for "graphene" has to be one of the texts containing it, whose numbers are
  // multiples of 3.
  EXPECT_EQ(pairs.front().first % 3, 0);
}

TEST(RerankerClient, PairsAreOrderedByScoreWithTiesInResponseOrder) {
  auto& server = shared_local_models();
  // Seven entries give four pairs: those without a score, with a null index or that are no object
  // are left out without failing the call. Document 4 stays ahead of 3 at the same score of 0.5
  // because the response lists it first, so the sort has to be stable.
  server.set_faults(R"([{"endpoint": "rerank", "body": {"results": [
      {"index": 0, "relevance_score": 0.2}, {"index": 1, "relevance_score": 0.9},
      {"index": 4, "relevance_score": 0.5}, {"index": 3, "relevance_score": 0.5},
      {"index": 2}, "not an object", {"index": null, "relevance_score": 0.7}]}}])");
  RerankerClient client(settings_for(server.base_url()));
  const auto pairs = run_on_loop(client.rerank("q", documents(5)));
  EXPECT_EQ(pairs, (std::vector<RerankPair>{{1, 0.9}, {4, 0.5}, {3, 0.5}, {0, 0.2}}));
}

TEST(RerankerClient, ResponseLongerThanTheEffectiveCountIsCut) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "rerank", "reverse": true}])");
  RerankerClient client(settings_for(server.base_url()));
  const auto pairs = run_on_loop(client.rerank("graphene", documents(6), 2));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_GE(pairs[0].second, pairs[1].second);
}

TEST(RerankerClient, ResultsThatAreNotAListFailAfterTheRetries) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "rerank", "body": {"results": {"index": 0}}}])");
  RerankerClient client(settings_for(server.base_url()));
  try {
    run_on_loop(client.rerank("q", documents(2)));
    // Reached if nothing was thrown; ADD_FAILURE throws nothing by default, so the catch below
    // does not hide it.
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Reranker API 返回格式异常: results 不是 list, data={\"results\": {\"index\": 0}}");
  }
  // An answer of the wrong shape uses up an attempt like an HTTP error does, and the default
  // allows two.
  EXPECT_EQ(server.stats().at("counts").at("rerank"), 2);
}

TEST(RerankerClient, FailedAttemptIsRetried) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "rerank", "nth": 1, "status": 503}])");
  RerankerClient client(settings_for(server.base_url()));
  EXPECT_EQ(run_on_loop(client.rerank("graphene", documents(3))).size(), 3u);
  EXPECT_EQ(server.stats().at("counts").at("rerank"), 2);
}

TEST(RerankerClient, CallsWithoutAttemptsFailWithoutSending) {
  auto& server = shared_local_models();
  auto settings = settings_for(server.base_url());
  // max_retries is the total number of attempts, so 0 leaves none and is refused as an invalid
  // argument.
  settings.max_retries = 0;
  RerankerClient client(settings);
  // This test sets no faults, so the count may include requests of earlier tests and is compared
  // with its earlier value, not with zero.
  const int before = server.request_count("rerank");
  EXPECT_THROW(run_on_loop(client.rerank("graphene", documents(3))), std::invalid_argument);
  EXPECT_EQ(server.request_count("rerank"), before);
}

}  // namespace
}  // namespace rag::clients
