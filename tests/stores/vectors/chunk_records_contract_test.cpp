// What every store of chunk records must do, written against ChunkRecords alone: a backend
// passes it by adding its factory to the instantiation at the end.
#include "stores/vectors/chunk_records.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rag {
namespace {

using test::make_chunk;
using test::numbered;
using test::seeded_vector;

//! Makes the chunk records kept under a directory hold the given chunks.
struct ChunkRecordsFactory {
  // Shown when a case is printed and used as the suffix of its test names, so it may hold only
  // letters, digits and underscores.
  std::string name;
  // Gets the test's own temporary directory and returns the records through the interface, so the
  // tests below cannot depend on one backend's type.
  std::function<std::shared_ptr<ChunkRecords>(const std::filesystem::path&, const std::vector<UpsertChunk>&)> fill;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// factory's raw bytes.
std::ostream& operator<<(std::ostream& out, const ChunkRecordsFactory& factory) { return out << factory.name; }

// Keeps order and repeats, so comparing its result also checks the order in which a backend
// returned the records.
std::vector<std::string> ids_of(const std::vector<ChunkRead>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const ChunkRead& record : records) ids.push_back(record.id);
  return ids;
}

//! Paper a: body chunks a:0..a:5 written in the order 0, 1, 2, 5, 4, 3, and a summary (index -1)
//! with its own section; paper b: b:0, b:1.
class ChunkRecordsContract : public ::testing::TestWithParam<ChunkRecordsFactory> {
 protected:
  void SetUp() override {
    std::vector<UpsertChunk> chunks;
    // Indexes 5, 4, 3 are written backwards, so write order differs from both index order and id
    // order, and a backend that sorts by either is told apart.
    for (const int i : {0, 1, 2, 5, 4, 3}) chunks.push_back(make_chunk(numbered("a:", i), "a", seeded_vector(i, 4), i));
    UpsertChunk summary = make_chunk("a:summary", "a", seeded_vector(50, 4), -1);
    summary.metadata["chunk_type"] = "summary";
    summary.metadata["section_title"] = "摘要";
    summary.metadata["image_refs"] = boost::json::array{"fig1.png"};
    chunks.push_back(summary);
    for (const int i : {0, 1}) chunks.push_back(make_chunk(numbered("b:", i), "b", seeded_vector(20 + i, 4), i));
    // Everything goes in as one batch, so write order here means the order within this vector.
    records = GetParam().fill(dir.path(), chunks);
  }

  // Declared before the records, so it is destroyed after them and the directory outlives the
  // store that keeps files in it.
  test::TempDir dir;
  std::shared_ptr<ChunkRecords> records;
};

TEST_P(ChunkRecordsContract, ReadsByIdsInTheOrderAsked) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> read;
  };
  // An unknown id is skipped without leaving a gap, an id asked for twice is returned twice, and
  // an empty request gives an empty result.
  const Case cases[] = {
      {{"b:1", "a:0"}, {"b:1", "a:0"}},
      {{"a:2", "missing", "a:2"}, {"a:2", "a:2"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    EXPECT_EQ(ids_of(records->get_chunks_by_ids(c.ids)), c.read);
  }
  const std::vector<ChunkRead> summary = records->get_chunks_by_ids({"a:summary"});
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].document, "text of a:summary");
  EXPECT_EQ(summary[0].metadata.paper_id, "a");
  EXPECT_EQ(summary[0].metadata.chunk_type, "summary");
  EXPECT_EQ(summary[0].metadata.chunk_index, -1);
  EXPECT_EQ(summary[0].metadata.section_title, "摘要");
  EXPECT_EQ(summary[0].metadata.image_refs, (boost::json::array{"fig1.png"}));
}

TEST_P(ChunkRecordsContract, FindsANeighbourhoodInWriteOrder) {
  struct Case {
    std::string paper;
    std::int64_t centre, window;
    std::vector<std::string> neighbours;
  };
  // The window reaches to both sides and leaves the centre out: 3±2 covers indexes 1 to 5 and
  // gives a:1, a:2, a:5, a:4, as they were written. 0±1 also covers index -1, yet the summary
  // stored there is not a neighbour. An unknown paper gives nothing.
  const Case cases[] = {
      {"a", 3, 1, {"a:2", "a:4"}}, {"a", 3, 2, {"a:1", "a:2", "a:5", "a:4"}},
      {"a", 0, 1, {"a:1"}},        {"a", 0, 0, {}},
      {"b", 1, 5, {"b:0"}},        {"c", 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paper + " " + std::to_string(c.centre) + "±" + std::to_string(c.window));
    EXPECT_EQ(ids_of(records->get_neighbors(c.paper, c.centre, c.window)), c.neighbours);
  }
}

TEST_P(ChunkRecordsContract, ListsAPapersChunksInWriteOrder) {
  // The summary counts as one of the paper's chunks here, unlike in a neighbourhood, and comes
  // last because it was written last.
  EXPECT_EQ(records->get_chunk_ids_by_paper("a"),
            (std::vector<std::string>{"a:0", "a:1", "a:2", "a:5", "a:4", "a:3", "a:summary"}));
  EXPECT_EQ(records->get_chunk_ids_by_paper("b"), (std::vector<std::string>{"b:0", "b:1"}));
  EXPECT_TRUE(records->get_chunk_ids_by_paper("c").empty());
}

// Ordered by the id's text across papers, not by writing: a:3 comes before a:5 although it was
// written later, and a:summary follows a:5 because letters sort after digits.
TEST_P(ChunkRecordsContract, ListsEveryChunkIdAscending) {
  EXPECT_EQ(records->chunk_ids(),
            (std::vector<std::string>{"a:0", "a:1", "a:2", "a:3", "a:4", "a:5", "a:summary", "b:0", "b:1"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ChunkRecordsContract,
                         ::testing::Values(ChunkRecordsFactory{
                             "VectorStore",
                             [](const std::filesystem::path& dir, const std::vector<UpsertChunk>& chunks) {
                               auto store = std::make_shared<VectorStore>(dir);
                               store->upsert(chunks);
                               // The returned pointer shares ownership, so the store lives on in
                               // the fixture after this function ends.
                               return std::shared_ptr<ChunkRecords>(store);
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rag
