// What every vector index must do, written against VectorIndex alone: a backend passes it by
// adding its factory to the instantiation at the end.
#include "stores/vectors/vector_index.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace rag {
namespace {

using test::make_chunk;
using test::numbered;
using test::seeded_vector;

constexpr std::size_t kDim = 8;

//! Opens the vector index kept under a directory, holding what was written there before; no
//! embedding model or length is configured, so vectors of any one length are taken.
struct VectorIndexFactory {
  // Becomes part of the test names, so it may hold only letters, digits and underscores.
  std::string name;
  // Called again on the same directory by the tests that close an index and reopen it, so it must
  // load what is there and not start empty.
  std::function<std::unique_ptr<VectorIndex>(const std::filesystem::path&)> open;
};

std::ostream& operator<<(std::ostream& out, const VectorIndexFactory& factory) { return out << factory.name; }

// Chunk index -1 sets the summary apart from the body chunks, which count from 0; the type and the
// year are what the search for summaries goes by.
UpsertChunk summary_of(const std::string& paper, std::int64_t year, std::uint32_t seed) {
  UpsertChunk chunk = make_chunk(paper + ":summary", paper, seeded_vector(seed, kDim), -1);
  chunk.metadata["chunk_type"] = "summary";
  chunk.metadata["year"] = year;
  return chunk;
}

// Works in double and returns the root, as the index reports distances and not squares.
double distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(sum);
}

//! Papers p0..p2 of three body chunks each (vectors seeded 10p + i) and a summary each (years
//! 2019, 2020, 2021).
class VectorIndexContract : public ::testing::TestWithParam<VectorIndexFactory> {
 protected:
  void SetUp() override {
    index = GetParam().open(home());
    for (int p = 0; p < 3; ++p) {
      const std::string paper = numbered("p", p);
      std::vector<UpsertChunk> chunks;
      for (int i = 0; i < 3; ++i) {
        // Seeds 0 to 2, 10 to 12 and 20 to 22 for body chunks and 100 to 102 for summaries, so no
        // two chunks share a seed.
        const std::vector<float> vector = seeded_vector(10 * p + i, kDim);
        chunks.push_back(make_chunk(paper + numbered(":", i), paper, vector, i));
        // The test's own record of what was written, from which the expected order is worked out
        // without asking the index.
        vectors[chunks.back().chunk_id] = vector;
      }
      chunks.push_back(summary_of(paper, 2019 + p, 100 + p));
      vectors[chunks.back().chunk_id] = chunks.back().embedding;
      // Each paper is a separate write of four chunks, so the index holds 12 rows from three
      // writes.
      index->upsert(chunks);
    }
  }

  //! The ids of `candidates` nearest to the probe first, as an exact search orders them.
  std::vector<std::string> nearest(const std::vector<float>& probe, std::vector<std::string> candidates) const {
    std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
      return distance(vectors.at(a), probe) < distance(vectors.at(b), probe);
    });
    return candidates;
  }

  //! Where the index is kept: inside the test's directory, with room beside it for a rebuild.
  std::filesystem::path home() const { return dir.path() / "index"; }

  // Declared before the index, so it is destroyed after it and the files outlive the index that
  // uses them.
  test::TempDir dir;
  std::unique_ptr<VectorIndex> index;
  std::map<std::string, std::vector<float>> vectors;
};

TEST_P(VectorIndexContract, FindsTheNearestExactly) {
  // Made with the seed and length of p1:1's vector, so that chunk should be the nearest.
  const std::vector<float> probe = seeded_vector(11, kDim);
  // 20 is more than the 12 rows kept, so the result must be the whole index in order; a missing or
  // repeated row would show.
  const QueryResult all = index->query(probe, 20, std::nullopt);
  std::vector<std::string> every;
  for (const auto& [id, vector] : vectors) every.push_back(id);
  EXPECT_EQ(all.ids, nearest(probe, every));
  ASSERT_EQ(all.distances.size(), all.ids.size());
  for (std::size_t i = 0; i < all.ids.size(); ++i) {
    EXPECT_NEAR(all.distances[i], distance(vectors.at(all.ids[i]), probe), 1e-4) << all.ids[i];
    EXPECT_EQ(all.documents[i], "text of " + all.ids[i]);
    // Paper ids here are two characters long, so the id's first two name the paper.
    EXPECT_EQ(all.metadatas[i].paper_id, all.ids[i].substr(0, 2));
  }
  // A smaller limit must give the start of the same ranking, not another choice of rows.
  EXPECT_EQ(index->query(probe, 2, std::nullopt).ids, std::vector<std::string>(all.ids.begin(), all.ids.begin() + 2));
}

TEST_P(VectorIndexContract, SearchesOnlyTheScope) {
  const std::vector<float> probe = seeded_vector(5, kDim);
  struct Case {
    std::vector<std::string> scope;
    std::vector<std::string> candidates;
  };
  // The scope takes in summaries as well as body chunks. A paper the index does not know gives an
  // empty result and no error.
  const Case cases[] = {
      {{"p1"}, {"p1:0", "p1:1", "p1:2", "p1:summary"}},
      {{"p0", "p2"}, {"p0:0", "p0:1", "p0:2", "p0:summary", "p2:0", "p2:1", "p2:2", "p2:summary"}},
      {{"nobody"}, {}},
  };
  for (const Case& c : cases) {
    // Reads the first entry, so each case needs at least one paper in its scope.
    SCOPED_TRACE(c.scope.front());
    EXPECT_EQ(index->query(probe, 20, c.scope).ids, nearest(probe, c.candidates));
  }
}

TEST_P(VectorIndexContract, FindsSummariesWithinTheYears) {
  const std::vector<float> probe = seeded_vector(101, kDim);
  struct Case {
    std::optional<std::int64_t> from, to;
    std::vector<std::string> candidates;
  };
  // Both ends are inclusive and either may be left open: 2020 to 2020 finds only p1's summary.
  // Body chunks never appear, although the limit of 20 has room for them.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"p0:summary", "p1:summary", "p2:summary"}},
      {2020, std::nullopt, {"p1:summary", "p2:summary"}},
      {std::nullopt, 2020, {"p0:summary", "p1:summary"}},
      {2020, 2020, {"p1:summary"}},
      {2022, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The 0 stands for an open end in the trace only; the query gets the optional itself.
    SCOPED_TRACE(std::to_string(c.from.value_or(0)) + ".." + std::to_string(c.to.value_or(0)));
    EXPECT_EQ(index->query_summaries(probe, 20, c.from, c.to).ids, nearest(probe, c.candidates));
  }
}

TEST_P(VectorIndexContract, ReplacesAChunkWrittenAgain) {
  const std::vector<float> moved = seeded_vector(500, kDim);
  // The same id with a new vector must take the old row's place: the id is found once, at its new
  // position, and the total stays at 12.
  index->upsert({make_chunk("p1:1", "p1", moved, 1)});
  const QueryResult found = index->query(moved, 20, std::nullopt);
  ASSERT_FALSE(found.ids.empty());
  EXPECT_EQ(found.ids.front(), "p1:1");
  EXPECT_NEAR(found.distances.front(), 0.0, 1e-6);
  EXPECT_EQ(std::count(found.ids.begin(), found.ids.end(), "p1:1"), 1);
  EXPECT_EQ(found.ids.size(), vectors.size());
}

TEST_P(VectorIndexContract, CountsAndForgetsAPapersRows) {
  // Turned into tuples so that a whole listing compares in one step, its order by paper included.
  const auto rows = [&] {
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    for (const PaperVectorRows& paper : index->rows_by_paper())
      out.emplace_back(paper.paper_id, paper.body_rows, paper.summary_rows);
    return out;
  };
  using Rows = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;
  EXPECT_EQ(rows(), (Rows{{"p0", 3, 1}, {"p1", 3, 1}, {"p2", 3, 1}}));
  index->delete_by_paper("p1");
  // Deleting a paper that is not there is allowed and changes nothing.
  index->delete_by_paper("nobody");
  EXPECT_EQ(rows(), (Rows{{"p0", 3, 1}, {"p2", 3, 1}}));
  const QueryResult left = index->query(seeded_vector(11, kDim), 20, std::nullopt);
  // 12 rows less p1's three body chunks and one summary.
  EXPECT_EQ(left.ids.size(), 8u);
  for (const std::string& id : left.ids) EXPECT_NE(id.substr(0, 2), "p1") << id;
  EXPECT_TRUE(index->query(seeded_vector(11, kDim), 20, std::vector<std::string>{"p1"}).ids.empty());
}

TEST_P(VectorIndexContract, RefusesVectorsOfAnotherLength) {
  // The length was set by the first write, though none is configured: 9 values are refused on
  // writing and 7 on searching, each with its own exception type.
  EXPECT_THROW(index->upsert({make_chunk("p9:0", "p9", seeded_vector(1, kDim + 1))}), std::invalid_argument);
  EXPECT_THROW(index->query(seeded_vector(1, kDim - 1), 5, std::nullopt), VectorSpaceMismatch);
  EXPECT_EQ(index->rows_by_paper().size(), 3u) << "a refused write changes nothing";
  EXPECT_EQ(index->space_conflict(), std::nullopt);
}

TEST_P(VectorIndexContract, KeepsWhatWasWritten) {
  // Deleting first checks that a removal is kept too, and does not come back on reopening.
  index->delete_by_paper("p0");
  const std::vector<float> probe = seeded_vector(21, kDim);
  const QueryResult before = index->query(probe, 20, std::nullopt);
  // The first index is closed before the second opens the same directory, so the two never hold it
  // together.
  index.reset();
  const std::unique_ptr<VectorIndex> reopened = GetParam().open(home());
  const QueryResult after = reopened->query(probe, 20, std::nullopt);
  EXPECT_EQ(after.ids, before.ids);
  // Compared without tolerance: the reopened index must give the same distances exactly.
  EXPECT_EQ(after.distances, before.distances);
  EXPECT_EQ(after.documents, before.documents);
}

// A copy taken while the index's writes are held opens to an index that answers as it did.
TEST_P(VectorIndexContract, CopiesItselfWhileItsWritesWait) {
  index->delete_by_paper("p0");
  const std::vector<float> probe = seeded_vector(21, kDim);
  const QueryResult before = index->query(probe, 20, std::nullopt);
  const test::TempDir other;
  {
    // The hold is handed to copy_to, and the block ends it before the delete below, which is
    // itself a write.
    const WriteHold held = index->hold_writes();
    EXPECT_TRUE(held);
    index->copy_to(other.path() / "copy", held);
    EXPECT_EQ(index->query(probe, 20, std::nullopt).ids, before.ids) << "searches go on meanwhile";
  }
  // Changes the original after the copy was taken; the copy must still answer with p1's rows,
  // which shows that the two share no data.
  index->delete_by_paper("p1");
  const std::unique_ptr<VectorIndex> copy = GetParam().open(other.path() / "copy");
  const QueryResult copied = copy->query(probe, 20, std::nullopt);
  EXPECT_EQ(copied.ids, before.ids);
  EXPECT_EQ(copied.distances, before.distances);
  EXPECT_EQ(copied.documents, before.documents);
  // The copy must also carry the vector length and the model, not only the rows.
  EXPECT_EQ(copy->stored_space().dim, std::optional<std::int64_t>(kDim));
  EXPECT_EQ(copy->stored_space().model, index->stored_space().model);
}

// A rebuild takes the live index's place only once it holds every chunk the live one holds; one
// left unfinished is found again and continued.
TEST_P(VectorIndexContract, ARebuildReplacesTheLiveIndexWhenComplete) {
  EXPECT_EQ(index->rebuild_left(), std::nullopt);
  // Turns each vector around, so an answer from the rebuilt index can be told from one by the old.
  const auto rebuilt = [&](const std::string& id) {
    std::vector<float> moved = vectors.at(id);
    for (float& value : moved) value = -value;
    return moved;
  };
  std::vector<UpsertChunk> all;
  for (const auto& [id, vector] : vectors) {
    const std::string paper = id.substr(0, 2);
    // Takes the index back out of the id: "p1:2" gives 2 from its fourth character on, and a
    // summary gives -1.
    const std::int64_t chunk_index = id.ends_with("summary") ? -1 : std::stoll(id.substr(3));
    all.push_back(make_chunk(id, paper, rebuilt(id), chunk_index));
  }
  {
    const std::unique_ptr<VectorRebuild> built = index->open_rebuild();
    // The map is in id order, so the first four chunks are the whole of p0; p1 and p2 are still
    // missing.
    built->upsert(std::vector<UpsertChunk>(all.begin(), all.begin() + 4));
    EXPECT_EQ(built->chunk_ids().size(), 4u);
    // Refusing is a plain false, not an exception, and the rebuild stays on disk when the block
    // closes it.
    EXPECT_FALSE(built->replace_live()) << "chunks missing";
  }
  EXPECT_NE(index->rebuild_left(), std::nullopt);
  const std::unique_ptr<VectorRebuild> built = index->open_rebuild();
  EXPECT_EQ(built->chunk_ids().size(), 4u) << "continued";
  built->upsert(std::vector<UpsertChunk>(all.begin() + 4, all.end()));
  // The rebuild now has the 12 live chunks and one more. Holding them all is not enough: an extra
  // chunk also bars the replacement, so the two sets of ids must agree.
  built->upsert({make_chunk("p9:0", "p9", seeded_vector(9, kDim), 0)});
  EXPECT_FALSE(built->replace_live()) << "a chunk the live index lacks";
  // A refused replacement leaves the rebuild open and readable, so it can be put right and tried
  // again.
  EXPECT_EQ(built->get_chunks_by_ids({"p9:0"}).size(), 1u);
  built->delete_by_paper("p9");
  ASSERT_TRUE(built->replace_live());
  EXPECT_EQ(index->rebuild_left(), std::nullopt);
  // Asks through the index object opened in SetUp, which must serve the new vectors without being
  // reopened; the turned vector of p1:2 is then found at distance 0.
  const QueryResult found = index->query(rebuilt("p1:2"), 1, std::nullopt);
  ASSERT_EQ(found.ids, std::vector<std::string>{"p1:2"});
  EXPECT_NEAR(found.distances.front(), 0.0, 1e-6);
}

// Each factory added here runs every test above under its own name, so names must differ between
// backends.
INSTANTIATE_TEST_SUITE_P(Backends, VectorIndexContract,
                         ::testing::Values(VectorIndexFactory{
                             "VectorStore",
                             [](const std::filesystem::path& dir) -> std::unique_ptr<VectorIndex> {
                               return std::make_unique<VectorStore>(dir, 0);
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rag
