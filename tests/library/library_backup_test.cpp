#include "library/library_backup.hpp"

#include "library/library_check.hpp"
#include "library/library_restore.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/library_fixture.hpp"

#include <filesystem>
#include <set>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class LibraryBackupRoute : public LibraryFixture {
 protected:
  void SetUp() override { start(); }

  //! The library restored at where, as the check sees it.
  static LibraryReport check_of(const LibraryLocation& where) {
    BM25Store keywords(where.keyword_index_dir());
    keywords.load();
    const VectorStore vectors(where.vector_store_dir());
    return check_library(where, vectors, keywords);
  }
};

// The papers are written without a save of the keyword index: the copy must take the index as
// it stands in memory, or the restored library's check finds chunks without keyword entries.
TEST_F(LibraryBackupRoute, TheCopyListsEveryFileAndRestoresInPlaceOfAnotherLibrary) {
  const std::string alpha = add_paper("alpha", 3);
  const std::string beta = add_paper("beta", 2, 2020);
  const fs::path dest = dir.path() / "backups/first";
  const HttpResult answer =
      call("POST", "/api/internal/backup", json::serialize(json::object{{"dest", dest.string()}, {"uploads", true}}),
           {{"Content-Type", "application/json"}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json::object summary = json_of(answer).as_object();
  std::set<std::string> listed;
  for (const json::value& file : summary.at("files").as_array())
    listed.insert(std::string(file.at("path").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{"library/bm25/bm25_data.json", "library/metadata.db",
                                           "library/vector_store/vectors.bin", "library/vector_store/vectors.db",
                                           "uploads/alpha.pdf", "uploads/beta.pdf"}));
  EXPECT_EQ(summary.at("uploads"), json::value(true));
  EXPECT_EQ(summary.at("caches"), json::value(false));
  EXPECT_EQ(summary.at("embedding_dim"), json::value(8));
  EXPECT_TRUE(fs::exists(dest / "manifest.json"));

  // Restored where no library is, then again over the library the first restore left there.
  const LibraryLocation elsewhere{dir.path() / "other/data/rag", {dir.path() / "other"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const BackupManifest manifest = restore_library(dest, elsewhere);
    EXPECT_EQ(manifest.files.size(), listed.size());
    const LibraryReport report = check_of(elsewhere);
    EXPECT_TRUE(report.agrees()) << summarize(report);
    EXPECT_EQ(report.papers, 2u);
    EXPECT_TRUE(fs::exists(elsewhere.deployment.uploads_dir() / "alpha.pdf"));
    EXPECT_FALSE(fs::exists(dir.path() / "other/data/rag.restoring"));
  }
  SQLiteStore restored(elsewhere.metadata_db());
  EXPECT_TRUE(restored.get_paper(alpha));
  EXPECT_TRUE(restored.get_paper(beta));
}

}  // namespace
}  // namespace rag::test
