#include "stores/doc_manager.hpp"

#include "library/library_fixture.hpp"

namespace rag::test {
namespace {

class DocManager : public LibraryFixture {
 protected:
  void SetUp() override { start(); }
  DocumentManager& dm() { return *app.components.doc_manager; }
};

TEST_F(DocManager, PermanentDeleteCascadesOverTheThreeStoresAndTheLegacyDump) {
  const auto a = add_paper("alpha", 3);
  const auto b = add_paper("beta", 2);
  const auto dump = dir.write("data/uploads/parse_output/" + a + "/textitems.jsonl", "{}");
  sqlite().save_progress(a, "data/uploads/alpha.pdf", "alpha-hash");
  dm().permanent_delete(a);
  EXPECT_FALSE(sqlite().get_paper(a));
  EXPECT_FALSE(sqlite().get_progress(a));
  EXPECT_TRUE(dm().get_chunk_ids_by_paper(a).empty());
  EXPECT_EQ(app.components.bm25->count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/uploads/alpha.pdf"));  // the stored file stays
  EXPECT_EQ(dm().get_chunk_ids_by_paper(b).size(), 2u);

  // An id without a row still runs the cascade and saves the keyword index.
  std::filesystem::remove(app.components.bm25->file_path());
  EXPECT_NO_THROW(dm().permanent_delete("nobody"));
  EXPECT_TRUE(std::filesystem::exists(app.components.bm25->file_path()));
}

TEST_F(DocManager, KeywordIndexFailureStopsTheCascadeBeforeTheMetadata) {
  const auto a = add_paper("alpha", 2);
  // A file where the index directory should be makes every save fail, even for root.
  std::filesystem::remove_all(dir.path() / "data/rag/bm25");
  dir.write("data/rag/bm25", "not a directory");
  try {
    dm().permanent_delete(a);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("BM25 删除失败,已中止: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(dm().get_chunk_ids_by_paper(a).empty());  // vectors went first
  EXPECT_TRUE(sqlite().get_paper(a));                    // the row stays, so it can be deleted again
}

TEST_F(DocManager, BatchDeletesReportMissingIdsAndEmptyTheTrash) {
  const auto a = add_paper("alpha", 1);
  const auto b = add_paper("beta", 1);
  const auto c = add_paper("gamma", 1);
  const auto [deleted, failed] = dm().permanent_delete_many({a, "missing", b});
  EXPECT_EQ(deleted, (std::vector<std::string>{a, b}));
  EXPECT_EQ(failed, (std::vector<std::string>{"missing"}));
  EXPECT_EQ(app.components.bm25->count(), 1u);

  EXPECT_EQ(dm().empty_trash(), 0u);
  dm().delete_paper(c);
  EXPECT_EQ(dm().empty_trash(), 1u);
  EXPECT_TRUE(dm().list_trash().empty());
  EXPECT_EQ(app.components.bm25->count(), 0u);
}

}  // namespace
}  // namespace rag::test
