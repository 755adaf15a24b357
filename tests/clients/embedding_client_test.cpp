/*
 * Drives an EmbeddingClient against a local model server whose faults each test sets as JSON
 * rules. The usual path is to set the rules, run embed on a loop until it finishes, then read the
 * server's statistics to see which requests were sent. The server is shared by the tests, and
 * set_faults also clears its recorded requests, so it has to come before the calls a test wants to
 * count. Together the tests fix batching, input order, the concurrency limit, retries, stored
 * vectors and refused settings.
 */
#include "clients/embedding_client.hpp"

#include "stores/caches/embedding_cache.hpp"
#include "support/local_models.hpp"
#include "support/loop_runner.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace rag::clients {
namespace {

using test::run_on_loop;
using test::shared_local_models;

// A zero backoff lets failed requests be tried again without waiting. max_retries counts the first
// try as well: with 2, a request that keeps failing reaches the server twice.
EmbeddingClientSettings settings_for(const std::string& base_url) {
  EmbeddingClientSettings settings;
  settings.api_key = "embed-key";
  settings.base_url = base_url;
  settings.model = "local-hash";
  settings.batch_size = 32;
  settings.max_concurrency = 4;
  settings.max_retries = 2;
  settings.base_backoff = 0.0;
  settings.timeout = 10.0;
  return settings;
}

std::vector<std::string> numbered_texts(int count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  // The number is padded to three digits, so a fault rule matching "text-000" hits the first text
  // alone and thereby picks out the first batch.
  for (int i = 0; i < count; ++i) texts.push_back(fmt::format("text-{:03} about topic {}", i, i * 7));
  return texts;
}

// Sizes come in the order the server recorded the requests, which for parallel batches need not be
// the order of the input; sort them before comparing.
std::vector<std::int64_t> inputs_per_request(const boost::json::object& stats) {
  std::vector<std::int64_t> sizes;
  for (const auto& request : stats.at("requests").as_array()) sizes.push_back(request.at("inputs").as_int64());
  return sizes;
}

TEST(EmbeddingClient, EmptyInputSendsNothing) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  EmbeddingClient client(settings_for(server.base_url()));
  EXPECT_TRUE(run_on_loop(client.embed({})).empty());
  EXPECT_TRUE(server.stats().at("requests").as_array().empty());
  // The dimension is learned from returned vectors, so it has no value before the first successful
  // request.
  EXPECT_FALSE(client.dimension().has_value());
}

// The first batch answers last; the vectors still come back in input order.
TEST(EmbeddingClient, BatchesComeBackInInputOrderWhateverOrderTheyFinish) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "embeddings", "match": "text-000", "delay": 0.3, "times": 1}])");
  // The extra slashes check that a base URL ending in slashes still reaches the endpoint.
  EmbeddingClient client(settings_for(server.base_url() + "//"));
  // With batches of 32, 70 texts make requests of 32, 32 and 6, and the limit of 4 lets all three
  // run at once, so the two others can overtake the delayed one.
  const auto texts = numbered_texts(70);
  const auto vectors = run_on_loop(client.embed(texts));
  const auto stats = server.stats();
  const auto& requests = stats.at("requests").as_array();
  ASSERT_EQ(requests.size(), 3u);
  auto sizes = inputs_per_request(stats);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{6, 32, 32}));
  EXPECT_NE(requests.back().at("text").as_string().find("text-000"), std::string::npos)
      << "the delayed first batch should have finished last";
  EXPECT_EQ(requests.back().at("key"), "embed-key");

  ASSERT_EQ(vectors.size(), 70u);
  server.set_faults("[]");
  // These are the first and last texts of each batch: 0 to 31, 32 to 63 and 64 to 69. A batch put
  // in the wrong place would differ from the vector of its text embedded alone.
  for (int i : {0, 31, 32, 63, 64, 69}) {
    EXPECT_EQ(vectors[i], run_on_loop(client.embed_single(texts[i]))) << "text " << i;
  }
  EXPECT_EQ(client.dimension(), 1024u);
}

TEST(EmbeddingClient, ItemsInReverseIndexOrderAreReordered) {
  auto& server = shared_local_models();
  const auto texts = numbered_texts(5);
  EmbeddingClient client(settings_for(server.base_url()));
  server.set_faults("[]");
  const auto in_order = run_on_loop(client.embed(texts));
  // The server now lists its items backwards, so the client has to place each vector by the item's
  // index and not by its position in the answer.
  server.set_faults(R"([{"endpoint": "embeddings", "reverse": true}])");
  EXPECT_EQ(run_on_loop(client.embed(texts)), in_order);
}

TEST(EmbeddingClient, AtMostMaxConcurrencyRequestsInFlight) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "embeddings", "delay": 0.05}])");
  auto settings = settings_for(server.base_url());
  // One text per request gives six requests. The delay keeps them open long enough to overlap, so
  // the peak shows the limit being reached as well as kept.
  settings.batch_size = 1;
  settings.max_concurrency = 2;
  EmbeddingClient client(settings);
  EXPECT_EQ(run_on_loop(client.embed(numbered_texts(6))).size(), 6u);
  const auto stats = server.stats();
  EXPECT_EQ(stats.at("counts").at("embeddings"), 6);
  EXPECT_EQ(stats.at("max_in_flight").at("embeddings"), 2);
}

// Every status is retried alike: a refused key is no more final than an unavailable service.
TEST(EmbeddingClient, FailedStatusIsRetried) {
  for (int status : {401, 503}) {
    auto& server = shared_local_models();
    // Only the first request fails, so a count of 2 means one failure and one successful retry.
    // The doubled braces are fmt's escape for literal ones.
    server.set_faults(fmt::format(R"([{{"endpoint": "embeddings", "nth": 1, "status": {}}}])", status));
    EmbeddingClient client(settings_for(server.base_url()));
    EXPECT_EQ(run_on_loop(client.embed(numbered_texts(3))).size(), 3u) << status;
    EXPECT_EQ(server.stats().at("counts").at("embeddings"), 2) << status;
  }
}

TEST(EmbeddingClient, LastFailureReachesTheCaller) {
  struct Case {
    std::string rules;
    std::string message_start;
  };
  // The cases are an answer with one vector too few (2 for 3 inputs), an error status, and a body
  // that is not JSON. Only the start of each message is compared.
  const std::vector<Case> cases = {
      {R"([{"endpoint": "embeddings", "vector_delta": -1}])", "Embedding API 返回数量不匹配: input=3, output=2"},
      {R"([{"endpoint": "embeddings", "status": 500}])", "HTTP 500 "},
      {R"([{"endpoint": "embeddings", "malformed": true}])",
       "Embedding API 返回的不是预期的 JSON (syntax error): {\"data\": [ this is not JSON"},
  };
  for (const auto& c : cases) {
    auto& server = shared_local_models();
    server.set_faults(c.rules);
    EmbeddingClient client(settings_for(server.base_url()));
    try {
      run_on_loop(client.embed(numbered_texts(3)));
      ADD_FAILURE() << "no failure for " << c.rules;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message_start.size()), c.message_start) << error.what();
      EXPECT_EQ(std::string(error.what()).find(".hpp"), std::string::npos) << "no source location: " << error.what();
    }
    // All three kinds of failure are retried before the last one is thrown, and none of them sets
    // the dimension.
    EXPECT_EQ(server.stats().at("counts").at("embeddings"), 2) << c.rules;
    EXPECT_FALSE(client.dimension().has_value());
  }
}

TEST(EmbeddingClient, ConnectionPoolReopensAfterClose) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  EmbeddingClient client(settings_for(server.base_url()));
  run_on_loop(client.embed_single("first"));
  run_on_loop(client.close());
  // A closed client stays usable: the next call opens its connections again.
  EXPECT_EQ(run_on_loop(client.embed_single("second")).size(), 1024u);
}

// With a store, only the texts it lacks are sent; every vector lands in its text's place and
// equals the one the service gives without a store. A failed request stores nothing.
TEST(EmbeddingClient, StoredVectorsAreNotSentAgain) {
  auto& server = shared_local_models();
  test::TempDir dir;
  auto cache = std::make_shared<EmbeddingCache>(dir.path() / "embeddings.db", 1 << 20);
  EmbeddingClient client(settings_for(server.base_url()), {}, cache);
  EmbeddingClient without_store(settings_for(server.base_url()));
  const auto texts = numbered_texts(6);

  server.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  EXPECT_THROW(run_on_loop(client.embed({texts[0], texts[1]})), std::exception);
  // Clears the failing rule and the failed requests, so the count below covers only the next call.
  // Both its texts are sent, although texts[1] was already part of the failed request.
  server.set_faults("[]");
  run_on_loop(client.embed({texts[1], texts[3]}));
  EXPECT_EQ(inputs_per_request(server.stats()), (std::vector<std::int64_t>{2}));

  server.set_faults("[]");
  const auto vectors = run_on_loop(client.embed(texts));
  // Texts 1 and 3 are stored by now, so only 0, 2, 4 and 5 go out.
  EXPECT_EQ(inputs_per_request(server.stats()), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(vectors, run_on_loop(without_store.embed(texts)));
  server.set_faults("[]");
  EXPECT_EQ(run_on_loop(client.embed_single(texts[3])), vectors[3]);
  EXPECT_TRUE(server.stats().at("requests").as_array().empty());
  EXPECT_EQ(cache->hits(), 3u);
  // The failed call misses 2, the next call 2 and the full one 4, which makes 8. The hits are 2 in
  // the full call and 1 for the single text. The client without a store adds nothing.
  EXPECT_EQ(cache->misses(), 8u);
}

TEST(EmbeddingClient, CountsBelowOneAreRefused) {
  // Pointers to members let one loop set each count to 0 in otherwise valid settings. The
  // constructor itself throws, so nothing is sent to the address.
  for (auto field : {&EmbeddingClientSettings::batch_size, &EmbeddingClientSettings::max_concurrency,
                     &EmbeddingClientSettings::max_retries}) {
    auto settings = settings_for("http://127.0.0.1:9/v1");
    settings.*field = 0;
    EXPECT_THROW(EmbeddingClient{settings}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace rag::clients
