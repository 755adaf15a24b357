/*
 * Tests hybrid retrieval at two levels. The fusion of dense and keyword rankings is called
 * directly with small lists, while complete searches run through an application started against a
 * local model server. Those tests write the settings and start the application first, then add
 * papers, then search. They cover narrowing by year, reranking, and the fall back to fused order
 * when reranking fails or is not attempted.
 */
#include "retrieval/hybrid_retriever.hpp"

#include "support/library_fixture.hpp"
#include "support/local_models.hpp"

#include "support/loop_runner.hpp"

namespace rag::test {
namespace {

std::vector<std::string> ids(const std::vector<FusedEntry>& fused) {
  std::vector<std::string> out;
  out.reserve(fused.size());
  for (const auto& e : fused) out.push_back(e.chunk_id);
  return out;
}

TEST(RrfFusion, SumsReciprocalRanksWithTheLastOccurrenceRanking) {
  // With the constant 60, b scores 1/62 + 1/61, a 1/61, d 1/62 and c 1/63, which gives the order
  // b, a, d, c.
  const auto fused = _rrf_fusion({{"a", 0.1}, {"b", 0.2}, {"c", std::nullopt}}, {{"b", 3.0}, {"d", 1.0}}, 60);
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[0].fusion.at("dense_rank"), 2);
  EXPECT_EQ(fused[0].fusion.at("bm25_rank"), 1);
  EXPECT_EQ(fused[0].fusion.at("bm25_score"), 3.0);
  // c came without a distance, so the key is left out instead of holding a null.
  EXPECT_FALSE(fused[3].fusion.contains("dense_distance"));

  // A repeated id takes the rank of its last occurrence; ties keep first-seen order.
  const auto repeated = _rrf_fusion({{"x", 0.1}, {"y", 0.2}, {"x", 0.3}}, {}, 60);
  // x counts with rank 3, 1/63, behind y with 1/62. Using its first rank, or adding both, would
  // put x in front.
  EXPECT_EQ(ids(repeated), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(repeated[1].fusion.at("dense_rank"), 3);
  const auto ties = _rrf_fusion({{"p", 0.1}}, {{"q", 1.0}}, 60);
  EXPECT_EQ(ids(ties), (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(_rrf_fusion({}, {}, 60).empty());
}

class RetrieverTest : public LibraryFixture {
 protected:
  LocalModelsProcess models{{"--dimension", "8"}};

  // Call once before adding papers or searching, since start() comes after the settings are
  // written. rerank_retries is pasted into the JSON unquoted, so it must be a valid JSON number.
  void configure(const std::string& rerank_url, const std::string& rerank_retries = "1") {
    write_settings(R"({"rag_database": {"embedding": {"api_key": "k", "base_url": ")" + models.base_url() +
                   R"(", "batch_size": 8, "max_concurrency": 2, "max_retries": 1},
                     "rerank": {"enabled": true, "api_key": "k", "base_url": ")" +
                   rerank_url + R"(", "max_retries": )" + rerank_retries + R"(, "timeout": 2}}})");
    start();
  }

  // Every search runs on the program's one test loop: pooled connections stay bound to it.
  std::vector<RetrievalResult> search(SearchRequest request) {
    return run_on_loop(app.components.retriever->search(std::move(request))).results;
  }
};

TEST_F(RetrieverTest, ScopeNarrowedByYearSearchesOnlyMatchingPapers) {
  configure(models.base_url());
  add_paper("old", 2, 2019, "graph neural network");
  const auto recent = add_paper("recent", 2, 2021, "graph neural network");
  add_paper("undated", 2, std::nullopt, "graph neural network");
  const auto all = sqlite().list_papers();
  std::vector<std::string> scope;
  scope.reserve(all.size());
  for (const auto& p : all) scope.emplace_back(p.at("paper_id").as_string());

  const auto results = search({.query = "graph network", .top_k = 10, .paper_ids = scope, .year_from = 2020});
  // Without this the loop below would pass on an empty result and prove nothing.
  ASSERT_FALSE(results.empty());
  for (const auto& r : results) EXPECT_EQ(r.paper_id, recent);
  // A scope that the year bound empties must give no results; it must not turn into a search of
  // the whole library.
  EXPECT_TRUE(search({.query = "graph", .paper_ids = scope, .year_from = 2030}).empty());
  // Without a scope the bounds do nothing.
  EXPECT_EQ(search({.query = "graph network", .top_k = 10, .year_from = 2030}).size(), 6u);
  EXPECT_TRUE(search({.query = "  \t"}).empty());
}

TEST_F(RetrieverTest, RerankOrdersCandidatesAndFailuresFallBackToFusion) {
  configure(models.base_url());
  add_paper("alpha", 3, 2020, "protein folding structure");
  add_paper("beta", 3, 2020, "protein folding structure prediction with deep learning");
  const auto ranked = search({.query = "deep learning prediction", .top_k = 2});
  ASSERT_EQ(ranked.size(), 2u);
  // Only the beta paper's text contains this phrase, so the best hit has to come from it.
  EXPECT_NE(ranked[0].content.find("deep learning"), std::string::npos);
  EXPECT_TRUE(ranked[0].metadata.contains("_fusion"));

  // Makes the rerank endpoint answer with status 500; the search must still return its 4 results,
  // now ordered by fused score.
  models.set_faults(R"([{"endpoint": "rerank", "status": 500}])");
  const auto fallback = search({.query = "deep learning prediction", .top_k = 4});
  ASSERT_EQ(fallback.size(), 4u);
  for (std::size_t i = 1; i < fallback.size(); ++i) EXPECT_GE(fallback[i - 1].score, fallback[i].score);
}

// A reranker allowed no attempt does not stop the start-up; each search keeps its fused order.
class RerankerWithoutAttempts : public RetrieverTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RerankerWithoutAttempts, StartsAndFallsBackToFusion) {
  configure(models.base_url(), GetParam());
  add_paper("alpha", 3, 2020, "protein folding structure");
  // Read just before the search, so the comparison at the end covers this search alone and shows
  // that no rerank request was sent.
  const int reranks_before = models.request_count("rerank");
  const auto results = search({.query = "protein folding", .top_k = 2});
  EXPECT_EQ(results.size(), 2u);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_GE(results[i - 1].score, results[i].score);
  EXPECT_EQ(models.request_count("rerank"), reranks_before);
}

// A fraction below one has to behave like zero: no attempt, and no failed start.
INSTANTIATE_TEST_SUITE_P(Retries, RerankerWithoutAttempts, ::testing::Values("0", "0.5"));

}  // namespace
}  // namespace rag::test
