#include "stores/vectors/vector_store.hpp"

#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace rag {
namespace {

namespace fs = std::filesystem;
using test::make_chunk;
using test::seeded_vector;

constexpr std::size_t kDim = 8;

void add_paper(VectorStore& store, const std::string& paper, int count, std::uint32_t seed) {
  std::vector<UpsertChunk> chunks;
  for (int i = 0; i < count; ++i)
    chunks.push_back(make_chunk(paper + test::numbered(":chunk_", i), paper, seeded_vector(seed + i, kDim), i));
  store.upsert(chunks);
}

// A copy holds the rows written and no more, and opens to a store that answers as the source does.
TEST(VectorStoreCopy, TheCopyHoldsTheRowsWrittenAndAnswersAsTheSource) {
  const test::TempDir dir;
  VectorStore store(dir.path() / "live", kDim, 0.9, "m");
  add_paper(store, "a", 3, 1);
  add_paper(store, "b", 4, 10);
  store.delete_by_paper("a");  // leaves free rows inside the written ones
  add_paper(store, "c", 1, 20);
  const VectorStoreStats stats = VectorStore::inspect(dir.path() / "live");
  ASSERT_LT(stats.next_row, stats.capacity) << "the matrix has rows never written";
  {
    const auto held = store.hold_writes();
    store.copy_to(dir.path() / "copy", held);
  }
  EXPECT_EQ(fs::file_size(dir.path() / "copy/vectors.bin"), stats.next_row * kDim * sizeof(float));

  VectorStore copy(dir.path() / "copy", kDim, 0.9, "m");
  copy.initialize();
  EXPECT_EQ(copy.chunk_ids(), store.chunk_ids());
  EXPECT_EQ(copy.stored_space().model, "m");
  for (std::uint32_t seed : {2u, 11u, 20u}) {
    const QueryResult expected = store.query(seeded_vector(seed, kDim), 5);
    const QueryResult answered = copy.query(seeded_vector(seed, kDim), 5);
    EXPECT_EQ(answered.ids, expected.ids) << seed;
    EXPECT_EQ(answered.distances, expected.distances) << seed;
  }
  // The copy takes writes of its own, past the rows it was given.
  add_paper(copy, "d", 2, 30);
  EXPECT_EQ(copy.count(), store.count() + 2);
}

}  // namespace
}  // namespace rag
