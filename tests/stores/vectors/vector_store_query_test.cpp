/*
 * Checks that searches return the right chunks, in the right order, at the right distance, and
 * that reads and metadata updates keep to their limits. The fixture tests share a small set of
 * papers whose vectors come from known seeds, so a probe made from the same seed must find its
 * chunk at distance zero. The large tests compare the store with a full scan: one computes
 * distances in double precision, the other uses the store's own distance kernel and demands equal
 * results while the store is reopened, rewritten, thinned out and grown.
 */
#include "stores/vectors/vector_store.hpp"

#include "stores/vectors/l2_search.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace rag {
namespace {

using test::make_chunk;
using test::seeded_vector;

// The refusal test spells this length out in its expected message. That the fixture also stores 12
// chunks is a coincidence.
constexpr std::size_t kDim = 12;

// A summary differs from a body chunk by its chunk_type and by index -1, which keeps it outside
// the body's numbering from 0.
UpsertChunk summary_chunk(const std::string& paper, std::int64_t year, std::uint32_t seed) {
  UpsertChunk chunk = make_chunk(paper + ":summary", paper, seeded_vector(seed, kDim), -1);
  chunk.metadata["chunk_type"] = "summary";
  chunk.metadata["year"] = year;
  return chunk;
}

//! A store of papers p0..p2 with three body chunks each and a summary each.
class VectorStoreQuery : public ::testing::Test {
 protected:
  // Body chunks take seed p * 10 + i and summaries 100 + p, so seed 11 is p1:chunk_0001 and seed
  // 101 is p1:summary. The summary years are 0 for p0, 2019 for p1 and 2020 for p2; the tests pick
  // their probes and ranges by these numbers.
  void SetUp() override {
    for (int p = 0; p < 3; ++p) {
      const std::string paper = test::numbered("p", p);
      std::vector<UpsertChunk> body;
      body.reserve(3);
      for (int i = 0; i < 3; ++i) {
        body.push_back(make_chunk(paper + test::numbered(":chunk_000", i), paper, seeded_vector(p * 10 + i, kDim), i));
      }
      store.upsert(body);
      store.upsert({summary_chunk(paper, p == 0 ? 0 : 2018 + p, 100 + p)});
    }
  }

  // Declared before the store, so it is destroyed after it: the store closes its files before the
  // directory goes.
  test::TempDir dir;
  VectorStore store{dir.path()};
};

TEST_F(VectorStoreQuery, RefusesOtherQueryLength) {
  try {
    store.query(std::vector<float>(768, 0.0f));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "查询向量维度 768 与库 12 不匹配");
  }
  // The summary search has to check the length on its own path too.
  EXPECT_THROW(store.query_summaries(std::vector<float>(3, 0.0f)), std::invalid_argument);
}

TEST_F(VectorStoreQuery, ReturnsNearestInAscendingDistance) {
  const std::vector<float> probe = seeded_vector(11, kDim);
  const QueryResult all = store.query(probe, 20);
  // Asking for more than is stored is no error; all 12 chunks come back, summaries included.
  ASSERT_EQ(all.ids.size(), 12u);
  EXPECT_EQ(all.ids[0], "p1:chunk_0001");
  EXPECT_EQ(all.distances[0], 0.0f);
  EXPECT_TRUE(std::is_sorted(all.distances.begin(), all.distances.end()));
  ASSERT_EQ(all.metadatas.size(), 12u);
  ASSERT_EQ(all.documents.size(), 12u);
  EXPECT_EQ(all.documents[0], "text of p1:chunk_0001");
  EXPECT_EQ(all.metadatas[0].paper_id, "p1");
  EXPECT_EQ(all.metadatas[0].chunk_index, 1);
  // Distances are Euclidean, not squared.
  const std::vector<float> other = seeded_vector(0, kDim);
  // Seed 0 belongs to p0:chunk_0000, so its reported distance can be recomputed here. A squared
  // distance would miss the square root by far more than the tolerance.
  double squared = 0;
  for (std::size_t i = 0; i < kDim; ++i) squared += (probe[i] - other[i]) * (probe[i] - other[i]);
  const auto p0 = std::find(all.ids.begin(), all.ids.end(), "p0:chunk_0000") - all.ids.begin();
  EXPECT_NEAR(all.distances[static_cast<std::size_t>(p0)], std::sqrt(squared), 1e-5);

  const QueryResult top3 = store.query(probe, 3);
  // A smaller limit must give a prefix of the longer result, not a different choice.
  EXPECT_EQ(top3.ids, std::vector<std::string>(all.ids.begin(), all.ids.begin() + 3));
}

TEST_F(VectorStoreQuery, PaperFilter) {
  const std::vector<float> probe = seeded_vector(1, kDim);
  struct Case {
    // No list and an empty list both mean no filter. Each paper has 4 chunks, so p0 and p2 with
    // the unknown zz give 8; a list of unknown papers alone gives none and does not fall back to
    // all.
    std::optional<std::vector<std::string>> papers;
    std::size_t expected;
  };
  for (const Case& c :
       {Case{std::nullopt, 12}, Case{std::vector<std::string>{}, 12}, Case{std::vector<std::string>{"p2"}, 4},
        Case{std::vector<std::string>{"p0", "p2", "zz"}, 8}, Case{std::vector<std::string>{"zz", "yy"}, 0}}) {
    const QueryResult result = store.query(probe, 20, c.papers);
    EXPECT_EQ(result.ids.size(), c.expected);
    for (const ChunkMetadata& meta : result.metadatas) {
      if (c.papers && !c.papers->empty()) {
        EXPECT_NE(std::find(c.papers->begin(), c.papers->end(), meta.paper_id), c.papers->end());
      }
    }
  }
  // The plain search covers summaries as well, and the one slot goes to the best chunk within the
  // filter.
  const QueryResult scoped = store.query(seeded_vector(101, kDim), 1, std::vector<std::string>{"p1"});
  EXPECT_EQ(scoped.ids, std::vector<std::string>{"p1:summary"});
  EXPECT_EQ(scoped.metadatas[0].chunk_type, "summary");
  EXPECT_EQ(scoped.metadatas[0].chunk_index, -1);
}

TEST_F(VectorStoreQuery, SummariesWithYearRange) {
  const std::vector<float> probe = seeded_vector(5, kDim);
  struct Case {
    // Both bounds are inclusive, and either may be left out. The year 0 of p0 is compared like any
    // other: it passes an upper bound of 2019 but not a lower one.
    std::optional<std::int64_t> from, to;
    std::vector<std::string> expected;  // sorted ids
  };
  for (const Case& c :
       {Case{std::nullopt, std::nullopt, {"p0:summary", "p1:summary", "p2:summary"}},
        Case{2019, std::nullopt, {"p1:summary", "p2:summary"}}, Case{std::nullopt, 2019, {"p0:summary", "p1:summary"}},
        Case{2020, 2020, {"p2:summary"}}, Case{2030, std::nullopt, {}}}) {
    QueryResult result = store.query_summaries(probe, 20, c.from, c.to);
    EXPECT_TRUE(std::is_sorted(result.distances.begin(), result.distances.end()));
    // Sorting makes the comparison independent of distance order. It also breaks the pairing of
    // ids and distances, so the distances are checked first.
    std::sort(result.ids.begin(), result.ids.end());
    EXPECT_EQ(result.ids, c.expected);
  }
}

TEST_F(VectorStoreQuery, ChunkReads) {
  const auto records = store.get_chunks_by_ids({"p1:chunk_0002", "x", "p0:summary", "p1:chunk_0002"});
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const ChunkRead& record : records) ids.push_back(record.id);
  // Results follow the order of the request: the repeated id comes back twice and the unknown one
  // is left out without a gap.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1:chunk_0002", "p0:summary", "p1:chunk_0002"}));
  EXPECT_EQ(records[1].metadata.chunk_type, "summary");
  EXPECT_TRUE(store.get_chunks_by_ids({}).empty());

  EXPECT_EQ(store.get_chunk_ids_by_paper("p2"),
            (std::vector<std::string>{"p2:chunk_0000", "p2:chunk_0001", "p2:chunk_0002", "p2:summary"}));
  EXPECT_TRUE(store.get_chunk_ids_by_paper("none").empty());

  struct Case {
    std::int64_t center, window;
    std::vector<std::int64_t> indexes;
  };
  // The window reaches to both sides and leaves out the center. Center 0 with window 2 covers -2
  // to 2, yet the summary at -1 is not returned; center 5 has nothing within reach.
  for (const Case& c : {Case{0, 2, {1, 2}}, Case{1, 1, {0, 2}}, Case{2, 1, {1}}, Case{5, 1, {}}}) {
    std::vector<std::int64_t> got;
    for (const ChunkRead& record : store.get_neighbors("p1", c.center, c.window))
      got.push_back(record.metadata.chunk_index);
    EXPECT_EQ(got, c.indexes) << c.center << "/" << c.window;
  }

  EXPECT_EQ(store.count(), 12);
  EXPECT_EQ(store.get_chunk_meta("nope"), std::nullopt);
  EXPECT_EQ(store.get_chunk_meta("p2:chunk_0001")->chunk_index, 1);
}

TEST_F(VectorStoreQuery, UpdateChunkMetaTouchesOnlyAcceptedFields) {
  {
    test::LogCapture log;
    // With no accepted field left there is nothing to update, so the result is false although the
    // chunk exists.
    EXPECT_FALSE(store.update_chunk_meta("p0:chunk_0000", {{"year", 1999}}));
    EXPECT_TRUE(log.contains("update_chunk_meta 忽略不支持字段 year"));
  }
  EXPECT_EQ(store.get_chunk_meta("p0:chunk_0000")->year, 0);
  EXPECT_FALSE(store.update_chunk_meta("missing", {{"block_type", "table"}}));
  // One accepted field is enough for true; the year beside it is dropped without spoiling the
  // rest.
  EXPECT_TRUE(store.update_chunk_meta(
      "p0:chunk_0000",
      {{"block_type", "table"}, {"bbox", boost::json::array{1, 2.5}}, {"image_refs", nullptr}, {"year", 1}}));
  const ChunkMetadata meta = *store.get_chunk_meta("p0:chunk_0000");
  EXPECT_EQ(meta.block_type, "table");
  EXPECT_EQ(meta.bbox, (boost::json::array{1, 2.5}));
  EXPECT_EQ(meta.year, 0);
  // A metadata update must leave the vector and its row alone, so the chunk is still found at
  // distance zero.
  const QueryResult same = store.query(seeded_vector(0, kDim), 1);
  EXPECT_EQ(same.ids, std::vector<std::string>{"p0:chunk_0000"});
  EXPECT_EQ(same.distances[0], 0.0f);
}

TEST(VectorStoreLargeQuery, MatchesBruteForceOverManyRows) {
  // Large enough to be spread over the cores; odd dimension to exercise the tail of the kernel.
  constexpr std::size_t dim = 1029;
  // Spread over 50 papers this gives each one 50 chunks, enough for the scoped search below.
  constexpr int rows = 2500;
  test::TempDir dir;
  VectorStore store(dir.path());
  std::vector<UpsertChunk> chunks;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < rows; ++i) {
    // Stored seeds run from 1 to 2500; the probe uses one far outside, so no distance is trivially
    // zero.
    vectors.push_back(seeded_vector(static_cast<std::uint32_t>(i + 1), dim));
    chunks.push_back(make_chunk(test::numbered("c", i), test::numbered("p", i % 50), vectors.back(), i));
  }
  store.upsert(chunks);
  const std::vector<float> probe = seeded_vector(777777, dim);
  // Summed in double precision, as a reference independent of the float kernel.
  std::vector<double> exact(rows);
  for (int i = 0; i < rows; ++i) {
    double sum = 0;
    for (std::size_t d = 0; d < dim; ++d)
      sum += (double(vectors[i][d]) - probe[d]) * (double(vectors[i][d]) - probe[d]);
    exact[i] = std::sqrt(sum);
  }
  std::vector<int> order(rows);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return exact[a] < exact[b]; });

  const QueryResult result = store.query(probe, 20);
  ASSERT_EQ(result.ids.size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    EXPECT_EQ(result.ids[k], test::numbered("c", order[k]));
    // The tolerance is relative, because the rounding error of a float sum grows with the sum.
    EXPECT_NEAR(result.distances[k], exact[order[k]], 1e-4 * exact[order[k]]);
  }
  const QueryResult scoped = store.query(probe, 5, std::vector<std::string>{"p7"});
  std::vector<int> in_scope;
  // Walking the sorted order and keeping p7's rows, such as 7, 57 and 107, leaves them nearest
  // first, so the first five are the expected answer.
  for (int i : order) {
    if (i % 50 == 7) in_scope.push_back(i);
  }
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(scoped.ids[k], test::numbered("c", in_scope[k]));
}

// The compact copy the search reads first follows the matrix: on a store reopened (before and
// while its rows are filled in the background), after replacements, after deletions and the
// compaction that follows them, and after growth, every search gives the ids and distances of a
// full scan.
TEST(VectorStoreLargeQuery, StaysExactThroughReopenReplacementCompactionAndGrowth) {
  constexpr std::size_t dim = 64;
  test::TempDir dir;
  // The chunks the store should hold at this moment. Each write and delete must be mirrored here,
  // or the full scan compares against the wrong set.
  std::map<std::string, std::vector<float>> live;
  // Shared by stored vectors and probes, so every vector and every probe gets a seed of its own.
  std::uint32_t next_seed = 1;
  const auto write_paper = [&](VectorStore& store, int paper, int chunks) {
    std::vector<UpsertChunk> batch;
    for (int i = 0; i < chunks; ++i) {
      const std::string id = test::numbered("p", paper) + test::numbered(":c", i);
      // Writing a paper again reuses its ids, so the new vector replaces the old one here just as
      // the upsert does in the store.
      live[id] = seeded_vector(next_seed++, dim);
      batch.push_back(make_chunk(id, test::numbered("p", paper), live[id], i));
    }
    store.upsert(batch);
  };
  const auto expect_full_scan_result = [&](VectorStore& store) {
    std::vector<std::string> ids;
    std::vector<float> matrix;
    // Lays the live vectors out as a dense matrix, with ids[r] naming row r. The store may keep
    // them in other rows, so results are compared by id.
    for (const auto& [id, vector] : live) {
      ids.push_back(id);
      matrix.insert(matrix.end(), vector.begin(), vector.end());
    }
    std::vector<std::uint32_t> rows(ids.size());
    std::iota(rows.begin(), rows.end(), 0u);
    const std::vector<float> probe = seeded_vector(next_seed++, dim);
    std::vector<float> distances(rows.size());
    // The store's own kernel, so the distances can be compared for exact equality and not within a
    // tolerance.
    l2_distances(matrix.data(), dim, rows, probe.data(), distances);
    const QueryResult result = store.query(probe, 15);
    const std::vector<std::size_t> nearest = smallest_k(distances, 15);
    // A failed ASSERT leaves just this lambda; the test itself goes on to its next step.
    ASSERT_EQ(result.ids.size(), nearest.size());
    for (std::size_t i = 0; i < nearest.size(); ++i) {
      EXPECT_EQ(result.ids[i], ids[nearest[i]]) << i;
      EXPECT_EQ(result.distances[i], distances[nearest[i]]) << i;
    }
  };
  {
    VectorStore store(dir.path());
    for (int paper = 0; paper < 30; ++paper) write_paper(store, paper, 100);
    expect_full_scan_result(store);
  }
  VectorStore store(dir.path());
  // Asked right after opening, before build_compact_copy() is called, so the answer can't depend
  // on the copy being complete.
  expect_full_scan_result(store);
  store.build_compact_copy();
  expect_full_scan_result(store);
  // Gives 100 existing ids new vectors; an outdated entry in the copy would rank them by their old
  // ones.
  write_paper(store, 3, 100);
  expect_full_scan_result(store);
  // Removes 1500 of the 3000 chunks.
  for (int paper = 10; paper < 25; ++paper) {
    store.delete_by_paper(test::numbered("p", paper));
    // The colon closes the paper id, so that p1, say, would not also match p10.
    std::erase_if(live, [&](const auto& entry) { return entry.first.starts_with(test::numbered("p", paper) + ":"); });
  }
  write_paper(store, 40, 10);  // compacts
  expect_full_scan_result(store);
  // Adds 1200 chunks to the 1510 left after the deletions and the last write.
  for (int paper = 41; paper < 45; ++paper) write_paper(store, paper, 300);  // grows
  expect_full_scan_result(store);
}

}  // namespace
}  // namespace rag
