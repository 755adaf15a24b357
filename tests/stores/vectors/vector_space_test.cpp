// The store records the model its vectors come from, names a configured model or length that
// differs, and is replaced in one step by a store built beside it, also after a crash between
// the two renames.
#include "stores/vectors/vector_store.hpp"

#include "stores/sqlite/sqlite_connection.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

namespace fs = std::filesystem;
using test::make_chunk;
using test::read_meta_table;
using test::seeded_vector;

constexpr std::size_t kDim = 4;

// Writes two chunks per paper and spends one seed on each, so {"p", "q"} from seed 1 gives p the
// vectors 1 and 2, q the vectors 3 and 4. Ids depend on the paper alone: a call with another seed
// yields the same ids with different vectors.
void write_papers(VectorStore& store, std::initializer_list<const char*> papers, std::uint32_t seed) {
  std::vector<UpsertChunk> chunks;
  for (const char* paper : papers) {
    for (int i = 0; i < 2; ++i)
      chunks.push_back(
          make_chunk(std::string(paper) + ":chunk_000" + std::to_string(i), paper, seeded_vector(seed++, kDim), i));
  }
  store.upsert(chunks);
}

TEST(VectorSpace, FirstWriteRecordsTheConfiguredModel) {
  test::TempDir dir;
  VectorStore store(dir.path(), kDim, 0.25, "model-a");
  EXPECT_EQ(store.space_conflict(), std::nullopt) << "an empty store serves any model";
  write_papers(store, {"p"}, 1);
  // Read from the meta table on disk as well as through the store, so the model is known to be
  // persisted and not just echoed from the constructor argument.
  EXPECT_EQ(read_meta_table(dir.path()).at("model"), "model-a");
  EXPECT_EQ(store.stored_space().model, "model-a");
  EXPECT_EQ(store.space_conflict(), std::nullopt);
}

TEST(VectorSpace, ConflictsNameBothModelsAndLengths) {
  struct Case {
    const char* name;
    const char* model;
    int dim;
    bool conflict;
  };
  const Case cases[] = {
      {"same model and length", "model-a", kDim, false},
      {"same model, length not configured", "model-a", 0, false},
      {"other model, same length", "model-b", kDim, true},
      {"same model, other length", "model-a", 8, true},
  };
  test::TempDir dir;
  {
    // The scope closes the writing store before the cases open its directory again.
    VectorStore store(dir.path(), kDim, 0.25, "model-a");
    write_papers(store, {"p"}, 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening with a differing model or length must neither throw nor rewrite what is recorded:
    // the cases share one directory, and the last still expects model-a after the third opened it
    // as model-b.
    VectorStore store(dir.path(), c.dim, 0.25, c.model);
    const auto conflict = store.space_conflict();
    ASSERT_EQ(conflict.has_value(), c.conflict);
    if (!conflict) continue;
    // The stored side comes first, then the configured one. For the last case the text must hold
    // both "model-a(维度 4)" and "model-a(维度 8)".
    EXPECT_NE(conflict->find("model-a(维度 4)"), std::string::npos) << *conflict;
    EXPECT_NE(conflict->find(std::string(c.model) + "(维度 " + std::to_string(c.dim) + ")"), std::string::npos)
        << *conflict;
    EXPECT_NE(conflict->find("ragctl reembed"), std::string::npos) << *conflict;
  }
}

TEST(VectorSpace, OlderStoreRecordsTheConfiguredModelWhenItsLengthFits) {
  struct Case {
    const char* name;
    int configured_dim;
    const char* recorded;
  };
  const Case cases[] = {
      {"length fits", kDim, "model-a"}, {"length not configured", 0, "model-a"}, {"length differs", 8, kUnknownModel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    {
      VectorStore store(dir.path(), kDim, 0.25, "model-a");
      write_papers(store, {"p"}, 1);
    }
    // Removing this one row leaves vectors and length in place, as in a store that never recorded
    // a model. The connection is a temporary, so it is closed before the store is reopened.
    SqliteConnection(dir.path() / "vectors.db").exec_script("DELETE FROM meta WHERE key = 'model';");
    VectorStore reopened(dir.path(), c.configured_dim, 0.25, "model-a");
    // The configured model is adopted when the configured length is 4 or 0. With 8 the vectors
    // can't have come from it, so the model stays unknown and a conflict is reported.
    EXPECT_EQ(reopened.stored_space().model, c.recorded);
    // The std::string makes this a comparison of text; two const char* would compare addresses.
    EXPECT_EQ(reopened.space_conflict().has_value(), std::string(c.recorded) == kUnknownModel);
  }
}

TEST(VectorSpace, BuiltStoreReplacesTheLiveOneOnlyWithTheSameChunks) {
  test::TempDir dir;
  const fs::path live_dir = dir.path() / "vector_store";
  VectorStore live(live_dir, kDim, 0.25, "model-a");
  write_papers(live, {"p", "q"}, 1);
  VectorStore built(VectorStore::built_dir_for(live_dir), kDim, 0.25, "model-b");
  write_papers(built, {"p"}, 100);
  // A refused replacement leaves both stores usable: live keeps its model, and built takes the
  // missing paper next.
  EXPECT_FALSE(live.replace_with(built)) << "q is missing";
  EXPECT_EQ(live.stored_space().model, "model-a");
  write_papers(built, {"q"}, 102);
  ASSERT_TRUE(live.replace_with(built));

  EXPECT_EQ(live.stored_space().model, "model-b");
  EXPECT_FALSE(fs::exists(VectorStore::built_dir_for(live_dir)));
  // Seeds 100 and 101 went to p in the built store, so 102 is q's first chunk. The live store had
  // given that chunk seed 3, so an exact match can only come from the new vectors.
  const QueryResult hit = live.query(seeded_vector(102, kDim), 1);
  ASSERT_EQ(hit.ids.size(), 1u);
  EXPECT_EQ(hit.ids[0], "q:chunk_0000") << "the built store's vectors answer";
  // Two papers of two chunks each: the built rows take the place of the old ones and are not added
  // to them.
  EXPECT_EQ(live.count(), 4);
}

TEST(VectorSpace, StartFinishesAReplacementCutOffBetweenItsRenames) {
  struct Case {
    const char* name;
    bool built_moved;  //!< the crash came after the built store took the live one's place
  };
  for (const Case c :
       {Case{"after the old store was set aside", false}, Case{"before the old one was removed", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path live_dir = dir.path() / "vector_store";
    const fs::path retired = dir.path() / "vector_store.retired";
    {
      // Both stores are closed at the end of this scope, before their directories are renamed by
      // hand.
      VectorStore live(live_dir, kDim, 0.25, "model-a");
      write_papers(live, {"p"}, 1);
      VectorStore built(VectorStore::built_dir_for(live_dir), kDim, 0.25, "model-b");
      write_papers(built, {"p"}, 100);
    }
    // Replays the two renames of a replacement. After the first alone, nothing stands at the live
    // path; after both, the new store is there and the retired one is left over.
    fs::rename(live_dir, retired);
    if (c.built_moved) fs::rename(VectorStore::built_dir_for(live_dir), live_dir);

    VectorStore reopened(live_dir, kDim, 0.25, "model-b");
    // Both cases must end with the built store in place, never with a return to the retired
    // model-a.
    EXPECT_EQ(reopened.stored_space().model, "model-b");
    EXPECT_EQ(reopened.space_conflict(), std::nullopt);
    EXPECT_FALSE(fs::exists(retired));
    EXPECT_FALSE(fs::exists(VectorStore::built_dir_for(live_dir)));
  }
}

}  // namespace
}  // namespace rag
