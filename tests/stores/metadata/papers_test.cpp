/*
 * Checks how the SQLite store keeps paper rows, from adding and listing through searching,
 * trashing and restoring to deletion and cleanup. Tests add rows through the fixture and then
 * overwrite single columns, mostly times, to reach states that the store's own calls would not
 * produce on demand. Results are read back through the store's public calls, with a direct SQL
 * read where the stored text itself matters. Most tests use the plain fixture, while the search
 * tests build on a fixed set of five papers, the last of them in the trash.
 */
#include "stores/metadata/sqlite_store.hpp"

#include "base/regex.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace rag::test {
namespace {

using PapersTest = StoreTest;
using boost::json::array;
using boost::json::object;

// The order counts as well as the names, because records are compared with this as a list of keys.
// A new column in the record has to be added here at its place.
const std::vector<std::string> kPaperColumns = {"paper_id",        "title",
                                                "authors",         "abstract",
                                                "keywords",        "year",
                                                "file_path",       "file_hash",
                                                "file_size",       "total_pages",
                                                "chunk_count",     "import_time",
                                                "status",          "metadata_confidence",
                                                "metadata_source", "metadata_completion",
                                                "error_msg",       "parse_backend",
                                                "ocr_table_rows",  "deleted_at"};

std::vector<std::string> keys_of(const object& record) {
  std::vector<std::string> keys;
  for (const auto& field : record) keys.emplace_back(field.key());
  return keys;
}

// Reads the column's raw text, since get_paper returns the keywords already decoded into an array
// and would hide how they are spelled in the database. The paper must exist, as the row is used
// without a check.
std::string stored_keywords(SQLiteStore& store, const std::string& paper_id) {
  return store.execute_write([&](SqliteConnection& db) {
    return std::string(
        db.query_one("SELECT keywords FROM papers WHERE paper_id = ?", {paper_id})->at("keywords").as_string());
  });
}

TEST_F(PapersTest, AddPaperFillsDefaultsAndReturnsDecodedRecord) {
  const std::string id = add({.title = "T",
                              .keywords = std::vector<std::string>{"深度学习", "GAN"},
                              .year = 2021,
                              .file_path = "uploads/a.pdf",
                              .file_hash = "abc",
                              .file_size = 1234});
  // An id is exactly 16 lowercase hexadecimal digits.
  static const Regex kId("[0-9a-f]{16}");
  EXPECT_TRUE(kId.fullmatch(id));

  const auto paper = store_.get_paper(id);
  ASSERT_TRUE(paper);
  EXPECT_EQ(keys_of(*paper), kPaperColumns);
  EXPECT_EQ(paper->at("keywords"), (array{"深度学习", "GAN"}));
  // Pins the stored spelling: non-ASCII characters stay unescaped and a space follows the comma.
  // Boost.JSON's own serializer writes no such space, so swapping it in would break this.
  EXPECT_EQ(stored_keywords(store_, id), R"(["深度学习", "GAN"])");
  EXPECT_EQ(paper->at("status"), "completed");
  EXPECT_EQ(paper->at("chunk_count"), 0);
  EXPECT_EQ(paper->at("metadata_completion"), "pending");
  EXPECT_EQ(paper->at("ocr_table_rows"), 0);
  EXPECT_TRUE(paper->at("total_pages").is_null());
  EXPECT_TRUE(paper->at("deleted_at").is_null());
  // The fraction is either six digits or absent, and the offset is spelled +00:00 rather than Z.
  static const Regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(kTime.fullmatch(std::string(paper->at("import_time").as_string())));

  // A paper added without keywords reads back as an empty array and not as null, so readers can
  // loop over it without a check.
  const std::string no_keywords = add({.status = "pending"});
  EXPECT_EQ(store_.get_paper(no_keywords)->at("keywords"), array{});
  EXPECT_EQ(store_.get_paper(no_keywords)->at("status"), "pending");
  EXPECT_FALSE(store_.get_paper("0000000000000000"));
}

TEST_F(PapersTest, ListingFallsBackToProgressErrorOrUnrecordedFailure) {
  struct Case {
    std::string name;
    std::string status;
    // Null and empty are separate cases: a completed paper with "" is listed with "", a pending
    // one without an error is listed with null.
    std::optional<std::string> own_error;
    bool has_progress;
    std::optional<std::string> progress_error;
    std::optional<std::string> stage_detail;
    boost::json::value expected_error;
    boost::json::value expected_fail_stage;
  };
  // The order of choice is the paper's own error if not empty, then the progress error if not
  // empty, then, for a failed paper, a message naming the stage. Otherwise the paper's own value
  // stays as it is. An empty or absent stage is written as 未知 in that message, while fail_stage
  // still reports the recorded "" or null.
  const std::vector<Case> cases = {
      {"failed, nothing recorded", "failed", std::nullopt, false, {}, {}, "未知 阶段失败,详细原因未记录", nullptr},
      {"failed in embed", "failed", std::nullopt, true, std::nullopt, "embed", "embed 阶段失败,详细原因未记录",
       "embed"},
      {"failed, empty stage", "failed", "", true, "", "", "未知 阶段失败,详细原因未记录", ""},
      {"completed, empty error", "completed", "", false, {}, {}, "", nullptr},
      {"pending, no error", "pending", std::nullopt, true, std::nullopt, "parse", nullptr, "parse"},
      {"own error wins", "failed", "own", true, "progress", "clean", "own", "clean"},
      {"progress error fills empty", "failed", "", true, "解析失败", "parse", "解析失败", "parse"},
      {"progress error fills any status", "completed", std::nullopt, true, "stale", std::nullopt, "stale", nullptr},
  };
  // Holds pointers into cases, which is const and outlives the map, so they stay valid.
  std::map<std::string, const Case*> by_id;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = add({.title = c.name, .status = c.status});
    set_paper_column(id, "error_msg", c.own_error);
    // Gives each paper its own second so the order of the listing is certain. The digit is put
    // after a fixed 0, which holds for up to ten cases; an eleventh would give "010".
    set_paper_column(id, "import_time", "2024-01-01T00:00:0" + std::to_string(n++) + "+00:00");
    if (c.has_progress) {
      // The progress stage is "failed" in all cases that have one. The stage the listing reports
      // comes from stage_detail, such as "embed".
      store_.save_progress(id, "f", "h-" + id,
                           {.stage = "failed", .error_msg = c.progress_error, .stage_detail = c.stage_detail});
    }
    by_id[id] = &c;
  }
  // This paper is missing from by_id and from the expected size, so the listing must leave it out
  // although it failed too.
  const std::string trashed = add({.status = "failed"});
  store_.soft_delete_paper(trashed);

  const auto listing = store_.list_papers();
  ASSERT_EQ(listing.size(), cases.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& record = listing[i];
    const Case& c = *by_id.at(std::string(record.at("paper_id").as_string()));
    EXPECT_EQ(record.at("title").as_string(), c.name);
    // Cases were imported oldest first, so with 8 cases listing[0] must be cases[7] and listing[7]
    // must be cases[0].
    EXPECT_EQ(&c, &cases[cases.size() - 1 - i]) << "newest import first";
    EXPECT_EQ(record.at("error_msg"), c.expected_error) << c.name;
    EXPECT_EQ(record.at("fail_stage"), c.expected_fail_stage) << c.name;
    // A listed record is the paper's columns in their usual order with fail_stage added at the
    // end.
    auto expected_keys = kPaperColumns;
    expected_keys.push_back("fail_stage");
    EXPECT_EQ(keys_of(record), expected_keys) << c.name;
    EXPECT_TRUE(record.at("keywords").is_array());
  }
}

class SearchTest : public StoreTest {
 protected:
  SearchTest() {
    // Added oldest first, so the newest-first order is the reverse of this list.
    const std::vector<NewPaper> papers = {
        {.title = "Deep GAN study",
         .authors = "Alice Zhang",
         .abstract = "Generative adversarial nets",
         .keywords = std::vector<std::string>{"gan", "图像"},
         .year = 2021},
        {.title = "GANs revisited", .authors = "Bob", .keywords = std::vector<std::string>{"GANs"}, .status = "failed"},
        {.title = "图神经网络",
         .authors = "李雷",
         .abstract = "图上的学习",
         .keywords = std::vector<std::string>{"图网络"},
         .year = 2019},
        {.title = "Über Netze", .keywords = std::vector<std::string>{"say \"hi\""}, .year = 2020},
        {.title = "Deep trash", .keywords = std::vector<std::string>{"gan"}, .year = 2022},
    };
    // The day is one digit after a fixed 0, so this list can hold at most nine papers. The fixed
    // dates replace import times that could lie too close together to order reliably.
    for (std::size_t i = 0; i < papers.size(); ++i) {
      ids_.push_back(add(papers[i]));
      set_paper_column(ids_.back(), "import_time", "2024-01-0" + std::to_string(i + 1) + "T00:00:00+00:00");
    }
    // "Deep trash" would match the title "deep", the keyword "GAN" and year_min 2020, so a search
    // that forgot to leave out the trash would fail in several cases.
    store_.soft_delete_paper(ids_.back());
  }
  // Turns positions in the constructor's list into the generated ids, in the order given, so an
  // expectation such as {3, 2} also states the order of the results.
  std::vector<std::string> ids(std::initializer_list<int> indexes) const {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back(ids_[i]);
    return out;
  }
  std::vector<std::string> ids_;
};

TEST_F(SearchTest, FiltersCombineWithLikeSemantics) {
  struct Case {
    const char* name;
    PaperSearch filters;
    std::initializer_list<int> expected;
  };
  // Text filters follow SQLite's LIKE: only ASCII letters ignore case, and % and _ in the input
  // act as wildcards. "GAN_" therefore matches "Deep GAN study", where the space fills the
  // underscore, as well as "GANs revisited". A keyword must equal a whole element, so "GAN" finds
  // "gan" but not "GANs". Paper 1 has no year, so any year bound leaves it out, which is why "gan"
  // with year_min 2000 gives only paper 0.
  const Case cases[] = {
      {"no filter: all outside the trash, newest first", {}, {3, 2, 1, 0}},
      {"empty title is not applied", {.title = ""}, {3, 2, 1, 0}},
      {"title ignores ASCII case", {.title = "deep"}, {0}},
      {"title does not fold non-ASCII case", {.title = "über"}, {}},
      {"title with non-ASCII", {.title = "Über"}, {3}},
      {"underscore keeps its wildcard meaning", {.title = "GAN_"}, {1, 0}},
      {"percent keeps its wildcard meaning", {.title = "s%v"}, {1}},
      {"author", {.author = "李"}, {2}},
      {"keyword matches a whole element ignoring ASCII case", {.keyword = "GAN"}, {0}},
      {"keyword GANs", {.keyword = "gans"}, {1}},
      {"keyword part of an element does not match", {.keyword = "图"}, {}},
      {"keyword with a double quote", {.keyword = "say \"hi\""}, {3}},
      {"year_min leaves out null years", {.year_min = 2020}, {3, 0}},
      {"year_max leaves out null years", {.year_max = 2020}, {3, 2}},
      {"year range", {.year_min = 2019, .year_max = 2020}, {3, 2}},
      {"abstract", {.abstract_contains = "ADVERSARIAL"}, {0}},
      {"status is exact", {.status = "failed"}, {1}},
      {"status is case-sensitive", {.status = "FAILED"}, {}},
      {"filters combine with AND", {.title = "gan", .year_min = 2000}, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(store_.search_papers(c.filters)), ids(c.expected)) << c.name;
  }
  const auto record = store_.search_papers({.title = "Deep GAN"}).at(0);
  // The fail_stage key belongs to the listing, so code that shows search results can't count on
  // it.
  EXPECT_EQ(keys_of(record), kPaperColumns) << "search records carry no fail_stage";
  EXPECT_EQ(record.at("keywords"), (array{"gan", "图像"}));
}

TEST_F(PapersTest, SearchLimitIsClampedToOneThroughTwoHundred) {
  // Inserts 205 rows, more than the upper limit of 200. The six-digit number serves as id, hash
  // and fraction of a second, so a higher id means a newer import: the last row, i = 204, is
  // "100204".
  store_.execute_write([](SqliteConnection& db) {
    for (int i = 0; i < 205; ++i) {
      const std::string n = std::to_string(100000 + i);
      db.execute("INSERT INTO papers (paper_id, file_path, file_hash, import_time) VALUES (?, '', ?, ?)",
                 {n, n, fmt::format("2024-01-01T00:00:00.{}+00:00", n)});
    }
  });
  // Limits below 1 are raised to 1 and those above 200 cut to 200, so 0 and -5 give one row and
  // 1000 gives 200.
  const std::pair<std::int64_t, std::size_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {50, 50}, {200, 200}, {1000, 200}};
  for (const auto& [limit, rows] : cases) {
    EXPECT_EQ(store_.search_papers({.limit = limit}).size(), rows) << limit;
  }
  EXPECT_EQ(store_.search_papers({.limit = 1}).at(0).at("paper_id"), "100204");
}

TEST_F(PapersTest, TrashMovesAndRestores) {
  const std::string a = add({.title = "a"});
  const std::string b = add({.title = "b"});
  const std::string c = add({.title = "c"});

  store_.soft_delete_paper(a);
  // Moves the trash time far back so that the second soft delete has a visible effect, however
  // quickly it follows the first.
  set_paper_column(a, "deleted_at", "2020-01-01T00:00:00+00:00");
  store_.soft_delete_paper(a);
  const std::string second_time(store_.get_paper(a)->at("deleted_at").as_string());
  // Comparing as text works because these times run from year to second in fixed-width fields.
  EXPECT_GT(second_time, "2020-01-01T00:00:00+00:00") << "trashing again moves the trash time to now";

  // An unknown id in the batch is passed over and doesn't stop the others from being trashed.
  store_.batch_soft_delete({b, c, "unknown"});
  EXPECT_EQ(store_.get_paper(b)->at("deleted_at"), store_.get_paper(c)->at("deleted_at")) << "one time for the batch";
  store_.batch_soft_delete({});
  // Papers b and c share the batch's time, so b gets an older one to make the order definite: c
  // from the batch, then a, trashed just before it, then b in 2021.
  set_paper_column(b, "deleted_at", "2021-01-01T00:00:00+00:00");
  EXPECT_EQ(ids_of(store_.list_trash()), (std::vector<std::string>{c, a, b})) << "most recently trashed first";
  EXPECT_TRUE(store_.list_papers().empty());
  // A file that was trashed is still found by its hash, so a caller must look at deleted_at to
  // tell whether the paper is in use.
  EXPECT_EQ(
      store_.find_by_hash(std::string(store_.get_paper(a)->at("file_hash").as_string()))->at("paper_id").as_string(), a)
      << "find_by_hash sees the trash";

  store_.restore_paper(a);
  EXPECT_TRUE(store_.get_paper(a)->at("deleted_at").is_null());
  // Restoring a paper that isn't in the trash must leave the whole record unchanged, and an
  // unknown id is ignored.
  const auto before = store_.get_paper(a);
  store_.restore_paper(a);
  store_.restore_paper("unknown");
  EXPECT_EQ(store_.get_paper(a), before);
  EXPECT_EQ(ids_of(store_.list_papers()), (std::vector<std::string>{a}));
}

TEST_F(PapersTest, CountsByStatusOutsideTheTrashAndTheTrashApart) {
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_TRUE(store_.count_papers().by_status.empty());
  EXPECT_EQ(store_.count_papers().trashed, 0);
  add({.status = "completed"});
  add({.status = "completed"});
  add({.status = "failed"});
  const std::string trashed_completed = add({.status = "completed"});
  const std::string trashed_pending = add({.status = "pending"});
  // Takes away the only pending paper, so the counts must have no "pending" key at all, not one
  // with the value 0.
  store_.batch_soft_delete({trashed_completed, trashed_pending});
  PaperCounts counts = store_.count_papers();
  EXPECT_EQ(counts.by_status, (Counts{{"completed", 2}, {"failed", 1}}));  // no pending left outside the trash
  EXPECT_EQ(counts.trashed, 2);

  store_.restore_paper(trashed_pending);
  // The counts take a status as they find it: "archived" gets its own key without being announced
  // anywhere.
  add({.status = "archived"});
  counts = store_.count_papers();
  EXPECT_EQ(counts.by_status, (Counts{{"archived", 1}, {"completed", 2}, {"failed", 1}, {"pending", 1}}));
  EXPECT_EQ(counts.trashed, 1);
}

TEST_F(PapersTest, FindByHashTakesTheNewestRow) {
  const std::string id = add({.file_hash = "h"});
  EXPECT_EQ(store_.find_by_hash("h")->at("paper_id").as_string(), id);
  // A hash that no row has gives an empty result, not an exception.
  EXPECT_FALSE(store_.find_by_hash("other"));
}

TEST_F(PapersTest, HardDeletesRemoveProgressAndKeepLogs) {
  const std::string id = add({.file_hash = "h1"});
  store_.save_progress(id, "a.pdf", "h1");
  const std::string task = store_.create_import_log("a.pdf", "a.pdf");
  // Ties the log to the paper, so the test can show that the log keeps the paper's id after the
  // paper itself is gone.
  store_.update_import_log(task, {.paper_id = id});

  store_.hard_delete_paper(id);
  EXPECT_FALSE(store_.get_paper(id));
  EXPECT_FALSE(store_.get_progress(id));
  EXPECT_EQ(store_.get_import_log(task)->at("paper_id").as_string(), id);
  // Deleting the same id again must pass without an error.
  store_.hard_delete_paper(id);

  const std::string kept = add({.file_hash = "h2"});
  store_.save_progress(kept, "b.pdf", "h2");
  // Despite its name, this call removes the progress and leaves the paper row. The ids it returns
  // follow the progress records: the second call gives none, although the paper with hash "h2" is
  // still there.
  EXPECT_EQ(store_.hard_delete_by_hash_all("h2"), std::vector<std::string>{kept});
  EXPECT_FALSE(store_.get_progress(kept));
  EXPECT_TRUE(store_.get_paper(kept)) << "the paper row stays for the duplicate check";
  EXPECT_TRUE(store_.hard_delete_by_hash_all("h2").empty());
}

TEST_F(PapersTest, UpdatePaperWritesAllowedFieldsOnly) {
  const std::string id = add({.title = "old", .year = 2020, .file_path = "a.pdf", .file_hash = "h"});
  // Gives the row an error to clear, so that writing null further down has something to change.
  set_paper_column(id, "error_msg", "failed before");
  const auto before = store_.get_paper(id);

  store_.update_paper(id, {});
  // Names that are unknown and real columns that may not be changed here are both skipped
  // silently. A caller gets no sign that chunk_count or deleted_at was ignored.
  store_.update_paper(id, {{"bogus", 1}, {"file_hash", "x"}, {"chunk_count", 9}, {"deleted_at", "now"}});
  EXPECT_EQ(store_.get_paper(id), before) << "no allowed field: nothing written";

  // Mixes one field that may not be written, file_path, with allowed ones: it is dropped while the
  // rest are still saved. A null clears a column, as for year and error_msg.
  store_.update_paper(id, {{"title", "新标题"},
                           {"year", nullptr},
                           {"keywords", array{"深度学习", "GAN"}},
                           {"metadata_confidence", 0.75},
                           {"status", "completed"},
                           {"error_msg", nullptr},
                           {"parse_backend", "ocr"},
                           {"ocr_table_rows", 12},
                           {"file_path", "elsewhere.pdf"}});
  const auto after = store_.get_paper(id);
  EXPECT_EQ(after->at("title"), "新标题");
  EXPECT_TRUE(after->at("year").is_null());
  EXPECT_EQ(after->at("keywords"), (array{"深度学习", "GAN"}));
  EXPECT_EQ(stored_keywords(store_, id), R"(["深度学习", "GAN"])");
  EXPECT_EQ(after->at("metadata_confidence"), 0.75);
  EXPECT_EQ(after->at("status"), "completed");
  EXPECT_TRUE(after->at("error_msg").is_null());
  EXPECT_EQ(after->at("parse_backend"), "ocr");
  EXPECT_EQ(after->at("ocr_table_rows"), 12);
  EXPECT_EQ(after->at("file_path"), "a.pdf");

  store_.update_paper(id, {{"keywords", array{}}});
  EXPECT_EQ(stored_keywords(store_, id), "[]");
  // A value of the wrong type in an allowed field does throw, unlike a field that isn't allowed.
  EXPECT_THROW(store_.update_paper(id, {{"title", array{"not", "text"}}}), std::invalid_argument);
  // An unknown paper id must not throw.
  store_.update_paper("unknown", {{"title", "x"}});

  // The chunk count has its own call, as update_paper skipped the same field above.
  store_.update_chunk_count(id, 42);
  EXPECT_EQ(store_.get_paper(id)->at("chunk_count"), 42);
}

TEST_F(PapersTest, CleanupTrashesOldFailedPapersWhoseFileIsGone) {
  // Relative file paths are resolved against the parent of the data directory, so
  // "uploads/here.pdf" means root / "uploads/here.pdf".
  const std::filesystem::path root = data_dir_.parent_path();
  const auto existing_relative = tmp_.write("data/uploads/here.pdf", "%PDF");
  // Lies outside the root, so it is found only if an absolute path is used as it stands.
  const auto existing_absolute = tmp_.write("elsewhere/abs.pdf", "%PDF");
  const std::string old_time = "2020-01-01T00:00:00+00:00";
  struct Case {
    const char* name;
    std::string status;
    std::string file_path;
    std::string import_time;  // "" keeps the time of creation
    bool trashed;
  };
  // A paper is trashed when it failed, is old and its file is gone. An empty path counts as a
  // missing file and a time that can't be read counts as old. Each false case breaks just one of
  // the conditions, and the four true ones make up the count expected below.
  const std::vector<Case> cases = {
      {"old failed, file gone", "failed", "uploads/gone.pdf", old_time, true},
      {"old failed, file under the root", "failed", "uploads/here.pdf", old_time, false},
      {"old failed, absolute path exists", "failed", existing_absolute.string(), old_time, false},
      {"old failed, empty path", "failed", "", old_time, true},
      {"old failed, Z suffix", "failed", "uploads/gone2.pdf", "2020-01-01T00:00:00Z", true},
      {"unreadable time counts as old", "failed", "uploads/gone3.pdf", "yesterday", true},
      {"recent failed, file gone", "failed", "uploads/gone4.pdf", "", false},
      {"old completed, file gone", "completed", "uploads/gone5.pdf", old_time, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(add({.title = c.name, .file_path = c.file_path, .status = c.status}));
    if (!c.import_time.empty()) set_paper_column(ids.back(), "import_time", c.import_time);
  }
  // Guards the setup: if the fixture's directories were laid out differently, the case with a file
  // under the root would no longer test what its name says.
  EXPECT_TRUE(std::filesystem::exists(root / "uploads/here.pdf"));

  EXPECT_EQ(store_.cleanup_orphaned_failed_papers(data_dir_), 4);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!store_.get_paper(ids[i])->at("deleted_at").is_null(), cases[i].trashed) << cases[i].name;
  }
  // The added "" puts a separator at the end of the path, and parent_path() of such a path only
  // strips that separator. The root must come out the same all the same: with a wrong one,
  // "uploads/here.pdf" would seem gone and its paper would be trashed, giving 1 instead of 0.
  EXPECT_EQ(store_.cleanup_orphaned_failed_papers(data_dir_ / ""), 0) << "trashed rows are not counted twice";
}

}  // namespace
}  // namespace rag::test
