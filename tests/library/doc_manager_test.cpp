/*
 * Runs permanent deletes through the document manager and then reads the stores behind it:
 * vectors, keyword index, metadata rows, parse progress and cached OCR pages. Papers come from the
 * shared fixture, whose add_paper returns the id that the deletes take and whose second argument
 * is the chunk count the assertions rely on. The cases cover a full cascade, one cut short by a
 * keyword index failure, batches, the trash, deletes blocked by a hold, and pages of a file that
 * two papers share.
 */
#include "library/doc_manager.hpp"

#include "stores/caches/ocr_page_cache.hpp"
#include "support/library_fixture.hpp"

#include <chrono>
#include <thread>

namespace rag::test {
namespace {

// The application starts before each test body, so dm() can dereference the component without
// checking it.
class DocManager : public LibraryFixture {
 protected:
  void SetUp() override { start(); }
  DocumentManager& dm() { return *app.components.doc_manager; }
};

TEST_F(DocManager, PermanentDeleteCascadesOverTheThreeStoresAndTheLegacyDump) {
  const auto a = add_paper("alpha", 3);
  const auto b = add_paper("beta", 2);
  const auto dump = dir.write("data/uploads/parse_output/" + a + "/textitems.jsonl", "{}");
  // Without this progress record, the later check that progress is gone would pass even if the
  // cascade skipped it.
  sqlite().save_progress(a, "data/uploads/alpha.pdf", "alpha-hash");
  dm().permanent_delete(a);
  EXPECT_FALSE(sqlite().get_paper(a));
  EXPECT_FALSE(sqlite().get_progress(a));
  EXPECT_TRUE(dm().get_chunk_ids_by_paper(a).empty());
  // Five chunks were added, 3 for alpha and 2 for beta, so 2 entries must remain.
  EXPECT_EQ(app.components.bm25->count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/uploads/alpha.pdf"));  // the stored file stays
  EXPECT_EQ(dm().get_chunk_ids_by_paper(b).size(), 2u);

  // An id without a row still runs the cascade and saves the keyword index.
  std::filesystem::remove(app.components.bm25->file_path());
  // The index file was just removed, so finding it again proves that this call wrote it.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(std::string(e.what()).rfind("BM25 删除失败,已中止: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(dm().get_chunk_ids_by_paper(a).empty());  // vectors went first
  EXPECT_TRUE(sqlite().get_paper(a));                   // the row stays, so it can be deleted again
}

TEST_F(DocManager, BatchDeletesReportMissingIdsAndEmptyTheTrash) {
  const auto a = add_paper("alpha", 1);
  const auto b = add_paper("beta", 1);
  const auto c = add_paper("gamma", 1);
  // The unknown id stands between two real ones to show that a failure does not stop the ids after
  // it.
  const auto [deleted, failed] = dm().permanent_delete_many({a, "missing", b});
  EXPECT_EQ(deleted, (std::vector<std::string>{a, b}));
  EXPECT_EQ(failed, (std::vector<std::string>{"missing"}));
  EXPECT_EQ(app.components.bm25->count(), 1u);

  // Papers a and b were deleted permanently and c is not yet in the trash, so there is nothing to
  // empty.
  EXPECT_EQ(dm().empty_trash(), 0u);
  dm().delete_paper(c);
  EXPECT_EQ(dm().empty_trash(), 1u);
  EXPECT_TRUE(dm().list_trash().empty());
  EXPECT_EQ(app.components.bm25->count(), 0u);
}

TEST_F(DocManager, PermanentDeletesWaitWhileDeletesAreHeldAndRunAfterwards) {
  const auto a = add_paper("alpha", 2);
  const auto b = add_paper("beta", 1);
  // Declared outside the block so that the joins come after the hold is released; joining inside
  // it would wait forever on deletes that wait for the hold.
  std::thread single, batch;
  {
    const auto held = dm().hold_deletes();
    single = std::thread([&] { dm().permanent_delete(a); });
    batch = std::thread([&] { dm().permanent_delete_many({b}); });
    // However long the deletes are given, none of their stores changes while the hold lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(dm().get_chunk_ids_by_paper(a).size(), 2u);
    EXPECT_EQ(dm().get_chunk_ids_by_paper(b).size(), 1u);
    EXPECT_EQ(app.components.bm25->count(), 3u);
  }
  single.join();
  batch.join();
  EXPECT_FALSE(sqlite().get_paper(a));
  EXPECT_FALSE(sqlite().get_paper(b));
  EXPECT_EQ(app.components.bm25->count(), 0u);
}

// The metadata store keeps one paper per file; a papers table without that rule lets two papers
// hold one file, so that the page store's own rule is seen.
void allow_papers_sharing_a_file(SQLiteStore& sqlite) {
  sqlite.execute_write([](SqliteConnection& db) {
    std::string table(db.query_one("SELECT sql FROM sqlite_master WHERE name = 'papers'")->at("sql").as_string());
    const std::string unique = "file_hash TEXT NOT NULL UNIQUE";
    // If the schema text no longer contains this phrase, find returns npos and replace throws, so
    // the test fails instead of running with the rule still in place.
    table.replace(table.find(unique), unique.size(), "file_hash TEXT NOT NULL");
    // The table's SQL was read before the rename, so it still creates a table called papers; the
    // rows are copied across before the old table is dropped.
    db.exec_script("ALTER TABLE papers RENAME TO papers_unique; " + table +
                   "; INSERT INTO papers SELECT * FROM papers_unique; DROP TABLE papers_unique;");
  });
}

TEST_F(DocManager, PermanentDeleteDropsTheOcrPagesOfAFileNoOtherPaperHolds) {
  struct Case {
    const char* name;
    int papers_holding_the_file;
    bool batch;
    bool pages_kept;
  };
  const Case cases[] = {
      {"one paper deleted", 1, false, false},
      {"one paper deleted in a batch", 1, true, false},
      {"another paper holds the file", 2, false, true},
      {"another paper holds the file, batch", 2, true, true},
  };
  allow_papers_sharing_a_file(sqlite());
  OcrPageCache& pages = *app.components.ocr_pages;
  const OcrPageKey bystander{"bystander-hash", 1, "m", "p"};
  pages.put(bystander, "a page of another file");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new title per case, file1 to file4, keeps the cases apart, while papers within one case
    // share the title and with it the file hash, such as file1-hash.
    const std::string title = "file" + std::to_string(++n);
    std::vector<std::string> ids;
    ids.reserve(c.papers_holding_the_file);
    for (int i = 0; i < c.papers_holding_the_file; ++i) ids.push_back(add_paper(title, 1));
    const OcrPageKey page{title + "-hash", 1, "m", "p"};
    pages.put(page, "page one");
    if (c.batch) {
      // Only the first paper goes; where two hold the file, the second still needs its pages.
      dm().permanent_delete_many({ids.front()});
    } else {
      dm().permanent_delete(ids.front());
    }
    EXPECT_EQ(pages.find(page).has_value(), c.pages_kept);
    EXPECT_EQ(pages.find(bystander), "a page of another file");
  }
}

}  // namespace
}  // namespace rag::test
