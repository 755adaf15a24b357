// Searches that end on time, with the real service and local-models delaying the embedding
// service: a search's query goes ahead of queued import batches, a search answers at its
// deadline when the embedding service hangs, and searches in flight at SIGTERM get their answer.
#include "support/eventually.hpp"
#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {
namespace {

namespace json = boost::json;

std::string search_body(const std::string& query) {
  return json::serialize(json::object{{"query", query}, {"top_k", 5}});
}

//! The arrival number of the first embedding request whose input holds text; nullopt when none came.
std::optional<std::int64_t> embedding_request_number(LocalModelsProcess& models, const std::string& text) {
  const json::object stats = models.stats();
  for (const auto& request : stats.at("requests").as_array()) {
    const json::object& r = request.as_object();
    if (r.at("endpoint") == "embeddings" && std::string(r.at("text").as_string()).find(text) != std::string::npos)
      return r.at("number").to_number<std::int64_t>();
  }
  return std::nullopt;
}

// With one embedding slot held by an import and the next batches of four more imports queued
// behind it, a search's query embedding is the next request the embedding service receives.
TEST(SearchLimits, QueryEmbeddingGoesAheadOfQueuedImportBatches) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false),
                            R"({"embedding": {"max_concurrency": 1, "batch_size": 1},
                                "chunker": {"min_chunk_tokens": 10, "max_chunk_tokens": 40}})");
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 2}])");
  // Five imports, each waiting with its next batch (an import sends its batches one after another).
  const auto pages = chinese_paper();
  for (std::size_t i = 0; i < pages.size(); ++i)
    service.upload("p" + std::to_string(i) + ".pdf", write_pdf({pages[i]}));
  service.upload("irrigation.pdf", write_pdf(chinese_irrigation_paper()));
  ASSERT_TRUE(eventually([&] {
    return sqlite_rows(service.data_dir() / "metadata.db",
                       "SELECT COUNT(*) FROM import_progress WHERE stage = 'embed'") == std::vector<SqlRow>{{"5"}};
  })) << service.log();

  const int before = models.request_count("embeddings");
  const auto answer = service.request("POST", "/search", search_body("插队的检索"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto query = embedding_request_number(models, "插队的检索");
  ASSERT_TRUE(query);
  // Import requests that reached the service after the search was sent and before its query:
  // none, or one when the held slot came free in between.
  EXPECT_LE(*query - 1 - before, 1) << "the query waited behind queued import batches";
}

// With the embedding service hanging, a search ends at retrieval.search_timeout: the error,
// naming the deadline, or with keyword_fallback the keyword channel's answer, marked degraded.
TEST(SearchLimits, SearchEndsAtItsDeadlineWhenTheEmbeddingServiceHangs) {
  struct Case {
    const char* name;
    bool keyword_fallback;
  };
  for (const Case& c : {Case{"error", false}, Case{"keyword fallback", true}}) {
    SCOPED_TRACE(c.name);
    LocalModelsProcess models({"--dimension", "8"});
    RagServiceProcess service(local_models_settings(models, 8, false),
                              std::string(R"({"retrieval": {"search_timeout": 2, "keyword_fallback": )") +
                                  (c.keyword_fallback ? "true" : "false") + "}}");
    const std::string id = service.upload("irrigation.pdf", write_pdf(chinese_irrigation_paper()));
    ASSERT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();

    models.set_faults(R"([{"endpoint": "embeddings", "delay": 120, "match": "水稻灌溉用水量"}])");
    const auto answer = service.request("POST", "/search", search_body("水稻灌溉用水量"));
    if (c.keyword_fallback) {
      ASSERT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(answer.headers.count("x-search-degraded"), 1u);
      EXPECT_NE(answer.body.find(id), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 500u);
      EXPECT_NE(answer.body.find("retrieval.search_timeout"), std::string::npos) << answer.body;
    }
  }
}

// SIGTERM while four searches wait for their query embeddings: the service stops accepting,
// answers all four, then ends.
TEST(SearchLimits, SearchesInFlightAtSigtermAreAnswered) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 2, "match": "停机前"}])");
  std::vector<std::future<unsigned>> searches;
  searches.reserve(4);
  for (int i = 0; i < 4; ++i) {
    searches.push_back(std::async(std::launch::async, [&service, i]() -> unsigned {
      try {
        return service.request("POST", "/search", search_body("停机前的检索 " + std::to_string(i))).status;
      } catch (const std::exception&) {
        return 0;  // no answer: the connection ended without one
      }
    }));
  }
  ASSERT_TRUE(eventually([&] { return models.request_count("embeddings") == 4; }));
  EXPECT_EQ(service.stop(), 0) << service.log();
  for (auto& search : searches) EXPECT_EQ(search.get(), 200u);
}

}  // namespace
}  // namespace rag::test
