// The keyword index saved as a file plus a journal of changes: what a load gives back, what a
// save writes, and the states a crash can leave.
#include "stores/keyword/bm25_journal.hpp"
#include "base/digest.hpp"
#include "bm25_test_papers.hpp"
#include "print_hit.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace rag {
namespace {

namespace fs = std::filesystem;

// A journal that never folds once the file exists, so that every later change stays in it.
constexpr double kNeverFold = 1e12;

// The queries mix words of the base papers, words that only a change adds, a title word found in
// no chunk text (综述), a repeated word and one that matches nothing (无关). A query without a match
// still lists entries with score 0 in index order, so it compares the order of the entries too.
const std::vector<const char*> kQueries = {"模型 的", "知识图谱", "蒸馏 模型 模型", "综述", "检索 生成", "无关"};

// Compares two stores by query results, by the map and by each entry's four fields. The ASSERT on
// the sizes keeps the loop from reading past the shorter list; it leaves only this helper, so the
// calling test goes on.
void expect_same_index(const BM25Store& loaded, const BM25Store& original, const std::string& what) {
  for (const char* q : kQueries) EXPECT_EQ(loaded.query(q, 10), original.query(q, 10)) << what << ": " << q;
  EXPECT_EQ(loaded.chunk_paper_map(), original.chunk_paper_map()) << what;
  const auto a = loaded.entries();
  const auto b = original.entries();
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].chunk_id, b[i].chunk_id) << what;
    EXPECT_EQ(a[i].raw_text, b[i].raw_text) << what;
    EXPECT_EQ(a[i].tokens, b[i].tokens) << what;
    EXPECT_EQ(a[i].content, b[i].content) << what;
  }
}

// Paper a has a title, so its first entry holds text that is not in the chunk; the second chunk of
// b is one word three times, which gives a term count above one.
void add_base_papers(BM25Store& store) {
  add_paper(store, "a", {"深度学习 模型 的 应用", "图神经网络 的 模型", "检索 增强 生成"}, {{"title", "综述"}});
  add_paper(store, "b", {"模型 压缩 与 蒸馏", "的 的 的"});
}

// Papers a and b saved in the file, paper c in the journal.
void save_file_and_journal(BM25Store& store) {
  // The order matters: the first persist finds no file and writes a whole one, and only a save
  // after that can go to the journal. The store must be made with a fold limit as high as
  // kNeverFold, or the second save could fold c into the file.
  add_base_papers(store);
  store.persist();
  add_paper(store, "c", {"知识图谱 的 构建"});
  store.persist();
}

// One change, applied between a first save and a second one; the name labels the failures.
struct ChangeCase {
  const char* name;
  std::function<void(BM25Store&)> change;
};

// Each change runs on a fresh store that holds papers a and b, so the cases do not depend on each
// other's order.
const std::vector<ChangeCase> kChanges = {
    {"add",
     [](BM25Store& s) {
       add_paper(s, "c", {"知识图谱 的 构建"}, {{"title", "图谱"}});
     }},
    {"delete", [](BM25Store& s) { s.delete_by_paper("a"); }},
    {"delete without compaction, then add",
     [](BM25Store& s) {
       // With false the deleted entries are not compacted away before c is added, so the journal
       // has to describe an add made on top of an index that still has gaps.
       s.delete_by_paper("a", false);
       add_paper(s, "c", {"知识图谱 的 构建"});
     }},
    {"re-import of a paper",
     [](BM25Store& s) {
       // The new chunk takes up an id the deleted paper had, and two chunks become one; a replay
       // that skipped the delete would leave old text beside the new.
       s.delete_by_paper("b");
       add_paper(s, "b", {"模型 蒸馏 新版"}, {{"title", "蒸馏"}});
     }},
    {"metadata re-formed",
     [](BM25Store& s) {
       s.rebuild_for_paper("a", {{"title", "新的 综述"}, {"year", 2024}});
     }},
    {"repeated entries removed",
     [](BM25Store& s) {
       // Adds the first chunk of b again with the same id and text, so that the next call has a
       // repeat to remove.
       add_paper(s, "b", {"模型 压缩 与 蒸馏"});
       s.remove_repeated_entries();
     }},
    {"chunk moved to another paper",
     [](BM25Store& s) {
       // The mapping for a:chunk_0000 changes its paper without touching its text, so the journal
       // must carry map changes for entries that are already in the file.
       s.add_chunks({{"d:chunk_0000", "检索 模型"}}, {}, {{"a:chunk_0000", "d"}, {"d:chunk_0000", "d"}});
     }},
};

TEST(BM25Journal, LoadGivesBackEveryKindOfChange) {
  for (const auto& c : kChanges) {
    test::TempDir dir;
    BM25Store store(dir.path(), kNeverFold);
    add_base_papers(store);
    store.persist();
    // The file's bytes are kept to show that the next save leaves it untouched.
    const std::string file_before = test::read_file(store.file_path());
    c.change(store);
    store.persist();
    EXPECT_EQ(test::read_file(store.file_path()), file_before) << c.name << ": the save went to the journal";
    EXPECT_TRUE(fs::exists(store.journal_path())) << c.name;

    // A second store on the same directory sees only what was saved: the file with the journal
    // applied to it.
    BM25Store loaded(dir.path(), kNeverFold);
    loaded.load();
    expect_same_index(loaded, store, c.name);

    // A fold writes the same index as a whole file and leaves no journal.
    store.fold();
    EXPECT_FALSE(fs::exists(store.journal_path())) << c.name;
    // With the journal gone, this load can rest on the file alone.
    BM25Store folded(dir.path());
    folded.load();
    expect_same_index(folded, store, std::string(c.name) + " (folded)");
  }
}

TEST(BM25Journal, SavesAppendOnlyTheChange) {
  test::TempDir dir;
  BM25Store store(dir.path(), kNeverFold);
  // Forty papers make the file large enough for the size comparison below to tell an appended
  // change from a rewritten index.
  for (int paper = 0; paper < 40; ++paper) add_paper(store, label("p", paper), {"深度学习 模型 的 应用 与 分析"});
  store.persist();
  const auto file_size = fs::file_size(store.file_path());
  add_paper(store, "new1", {"检索 增强 生成"});
  store.persist();
  const auto first_save = fs::file_size(store.journal_path());
  // The name has the same length as new1 and the text is the same, so both saves should append the
  // same number of bytes, and the journal ends at exactly twice the first size.
  add_paper(store, "new2", {"检索 增强 生成"});
  store.persist();
  EXPECT_EQ(fs::file_size(store.file_path()), file_size);
  EXPECT_EQ(fs::file_size(store.journal_path()), 2 * first_save);
  EXPECT_LT(first_save, file_size / 10);
  store.persist();
  EXPECT_EQ(fs::file_size(store.journal_path()), 2 * first_save) << "a save without changes writes nothing";
}

TEST(BM25Journal, FoldsPastItsShareOfTheFile) {
  test::TempDir dir;
  // The second argument is the journal's share of the file size past which a save folds, here one
  // half.
  BM25Store store(dir.path(), 0.5);
  add_base_papers(store);
  store.persist();
  add_paper(store, "c", {"知识"});
  store.persist();
  EXPECT_TRUE(fs::exists(store.journal_path())) << "a small change stays in the journal";
  // The ten papers are added without a save between them, so a single save takes the journal past
  // the limit.
  for (int paper = 0; paper < 10; ++paper) add_paper(store, label("q", paper), {"深度学习 模型 的 应用 与 分析"});
  store.persist();
  EXPECT_FALSE(fs::exists(store.journal_path())) << "folded once past half the file";
  BM25Store loaded(dir.path());
  loaded.load();
  expect_same_index(loaded, store, "after the fold");
}

TEST(BM25Journal, BackgroundFoldLetsQueriesAndChangesGoOn) {
  test::TempDir dir;
  {
    // At a hundredth of the file size, small saves already pass the limit, so folds come up again
    // and again while the loop queries and adds.
    BM25Store store(dir.path(), 0.01, 0);
    add_base_papers(store);
    store.persist();
    for (int paper = 0; paper < 30; ++paper) {
      add_paper(store, label("p", paper), {"深度学习 模型 的 应用 与 分析"});
      store.persist();
      EXPECT_FALSE(store.query("模型", 5).empty());
    }
    // This store gets the same changes in the same order but is never saved, so it shows the index
    // without any folding.
    BM25Store reference(dir.path() / "reference");
    add_base_papers(reference);
    for (int paper = 0; paper < 30; ++paper) add_paper(reference, label("p", paper), {"深度学习 模型 的 应用 与 分析"});
    // An explicit fold brings what is still in the journal into the file, so the checks below do
    // not depend on how far the background work got.
    store.fold();
    EXPECT_FALSE(fs::exists(store.journal_path()));
    BM25Store loaded(dir.path());
    loaded.load();
    expect_same_index(loaded, reference, "background folds");
  }
}

// The files a crash can leave around a fold, rebuilt from the files themselves.
TEST(BM25Journal, CrashStatesAroundAFold) {
  test::TempDir dir;
  BM25Store store(dir.path(), kNeverFold);
  save_file_and_journal(store);
  // The old file and its journal must be read before the fold, which replaces the one and removes
  // the other.
  const std::string old_file = test::read_file(store.file_path());
  const std::string journal = test::read_file(store.journal_path());
  store.fold();
  const std::string new_file = test::read_file(store.file_path());
  // The fold record names the new file by size and SHA-256, which lets a load tell whether the
  // file beside the journal is already the folded one.
  const std::string matching_fold = bm25_journal_line(bm25_fold_record(new_file.size(), sha256_hex(new_file)));

  struct State {
    const char* name;
    std::string file;
    std::string journal;
  };
  // All five states must load as papers a, b and c. With the old file the journal still has to be
  // applied, fold record or not; with the new file c is already inside and must not be added
  // twice. In the last two an unfinished tail follows a complete journal and must cost nothing
  // that was saved before it.
  const std::vector<State> states = {
      {"killed before the fold record", old_file, journal},
      {"killed after the fold record, before the rename", old_file, journal + matching_fold},
      {"killed after the rename, before the journal went", new_file, journal + matching_fold},
      {"a save cut short", old_file, journal + journal.substr(0, journal.size() / 2)},
      {"a save cut short after its record", old_file, journal + "{\"op\": \"del"},
  };
  for (const auto& state : states) {
    dir.write("bm25_data.json", state.file);
    dir.write("bm25_journal.jsonl", state.journal);
    BM25Store loaded(dir.path(), kNeverFold);
    ASSERT_NO_THROW(loaded.load()) << state.name;
    expect_same_index(loaded, store, state.name);

    // The next save continues a journal that loads again.
    add_paper(loaded, "d", {"检索 生成"});
    // After a cut-short save the new record must not be joined to the half-written tail, or the
    // next load would meet a damaged line.
    loaded.persist();
    BM25Store again(dir.path(), kNeverFold);
    ASSERT_NO_THROW(again.load()) << state.name;
    expect_same_index(again, loaded, std::string(state.name) + ", saved again");
  }

  dir.write("bm25_data.json", old_file);
  // The bad line ends in a newline and whole records follow it. Dropping everything from there on
  // would silently lose paper c, whose save had finished, so the load has to fail.
  dir.write("bm25_journal.jsonl", "{\"op\": \"nonsense\n" + journal);
  BM25Store damaged(dir.path());
  EXPECT_ANY_THROW(damaged.load()) << "a damaged record before others is not a save cut short";
}

TEST(BM25Journal, BuildReplacesTheJournalByAWholeFile) {
  test::TempDir dir;
  BM25Store store(dir.path(), kNeverFold);
  save_file_and_journal(store);
  // Build starts the index over, so the saved journal no longer applies: replayed on the new file
  // it would bring paper c back. The fold limit is out of reach here, so the whole-file write
  // comes from the build itself.
  store.build({{"x:chunk_0000", "检索 增强 生成"}}, {}, {{"x:chunk_0000", "x"}});
  store.persist();
  EXPECT_FALSE(fs::exists(store.journal_path()));
  BM25Store loaded(dir.path());
  loaded.load();
  expect_same_index(loaded, store, "after build");
  EXPECT_EQ(loaded.count(), 1u);
}

}  // namespace
}  // namespace rag
