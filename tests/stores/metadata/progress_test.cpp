/*
 * Exercises how the metadata store saves import progress and import logs, by writing through the
 * store and reading the row back as a JSON record. Both suite names are aliases of one fixture, so
 * each test begins with an initialized store in its own temporary directory. Where a timestamp
 * matters, the test first overwrites it with set_column, because the store picks the times itself.
 * The later checks in a test build on the rows left by its earlier calls, so their order matters.
 */
#include "stores/metadata/sqlite_store.hpp"

#include "store_fixture.hpp"

#include <gtest/gtest.h>

namespace rag::test {
namespace {

using ProgressTest = StoreTest;
using ImportLogTest = StoreTest;
using boost::json::value;

// Far enough back that a stamp taken from the clock compares greater. The comparison is on text,
// which follows time order because both strings start with year, month and day.
constexpr const char* kOldTime = "2020-01-01T00:00:00+00:00";

TEST_F(ProgressTest, FirstSaveInsertsDefaults) {
  store_.save_progress("p", "uploads/a.pdf", "h");
  const auto row = store_.get_progress("p");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("file_path"), "uploads/a.pdf");
  EXPECT_EQ(row->at("file_hash"), "h");
  EXPECT_EQ(row->at("stage"), "pending");
  // These three columns are NOT NULL with default 0, so an omitted value reads as 0 and not as
  // null like the columns below.
  for (const char* zero : {"step", "total", "event_seq"}) EXPECT_EQ(row->at(zero), 0) << zero;
  for (const char* null : {"batch_id", "error_msg", "error_code", "stage_detail", "extracted_pages", "total_pages",
                           "percent", "batch_ids", "used_key"}) {
    EXPECT_TRUE(row->at(null).is_null()) << null;
  }
  EXPECT_TRUE(row->at("updated_at").is_string());
  EXPECT_FALSE(store_.get_progress("other"));
}

// A later save treats omitted fields in two ways. Replaced columns fall back to their default, so
// step goes from 3 to 0 and stage_detail to null, while sticky ones keep the stored value, so
// batch_id stays "b1". The path and hash of the first save survive even though the second passes
// others.
TEST_F(ProgressTest, LaterSavesReplaceOrKeepColumnsByStickiness) {
  store_.save_progress("p", "first.pdf", "first-hash",
                       {.stage = "parse",
                        .batch_id = "b1",
                        .error_msg = "boom",
                        .error_code = "OCR_AUTH",
                        .step = 3,
                        .total = 9,
                        .event_seq = 7,
                        .stage_detail = "parse",
                        .extracted_pages = 4,
                        .total_pages = 10,
                        .percent = 30,
                        .batch_ids = R"(["b1"])",
                        .used_key = "k1"});
  // Two saves may fall very close together, so the stamp is moved back to let the check below
  // prove that the second save rewrote it.
  set_column("import_progress", "paper_id", "p", "updated_at", kOldTime);
  // event_seq drops from 7 to 2 here: the store takes the number it is given and does not keep the
  // highest.
  store_.save_progress("p", "other.pdf", "other-hash", {.stage = "clean", .event_seq = 2});

  const auto row = store_.get_progress("p");
  const std::vector<std::pair<const char*, value>> expected = {
      {"file_path", "first.pdf"},
      {"file_hash", "first-hash"},  // never changed
      {"stage", "clean"},
      {"error_msg", nullptr},
      {"step", 0},
      {"total", 0},
      {"event_seq", 2},
      {"stage_detail", nullptr},  // replaced, null included
      {"batch_id", "b1"},
      {"error_code", "OCR_AUTH"},
      {"extracted_pages", 4},
      {"total_pages", 10},
      {"percent", 30},
      {"batch_ids", R"(["b1"])"},
      {"used_key", "k1"},  // sticky
  };
  for (const auto& [column, v] : expected) EXPECT_EQ(row->at(column), v) << column;
  EXPECT_GT(std::string(row->at("updated_at").as_string()), kOldTime);

  store_.save_progress("p", "first.pdf", "first-hash", {.stage = "embed", .error_code = "EMBED_DIM", .percent = 80});
  EXPECT_EQ(store_.get_progress("p")->at("error_code"), "EMBED_DIM") << "a sticky column takes a new value";
  EXPECT_EQ(store_.get_progress("p")->at("percent"), 80);

  // The code is omitted here just as in the "clean" save, which kept OCR_AUTH. This time, with
  // stage "done" and percent 100, it becomes null.
  store_.save_progress("p", "first.pdf", "first-hash", {.stage = "done", .percent = 100});
  EXPECT_TRUE(store_.get_progress("p")->at("error_code").is_null()) << "success clears the code";
}

TEST_F(ProgressTest, DeleteProgressRemovesOnlyThatRow) {
  store_.save_progress("a", "a.pdf", "ha");
  store_.save_progress("b", "b.pdf", "hb");
  store_.delete_progress("a");
  // Deleting a row twice, or an id that was never saved, must pass quietly; an exception would
  // fail the test.
  store_.delete_progress("a");
  store_.delete_progress("never");
  EXPECT_FALSE(store_.get_progress("a"));
  EXPECT_TRUE(store_.get_progress("b"));
  // file_hash is unique in the table, so this save under a new id would throw if the row of "a"
  // still held "ha".
  store_.save_progress("c", "a.pdf", "ha");
  EXPECT_EQ(store_.get_progress("c")->at("file_hash"), "ha") << "the hash is free again";
}

TEST_F(ImportLogTest, CreateThenUpdateOnlyGivenColumns) {
  const std::string task = store_.create_import_log("uploads/论文.pdf", "论文.pdf");
  auto log = store_.get_import_log(task);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at("task_id").as_string(), task);
  EXPECT_EQ(log->at("file_path"), "uploads/论文.pdf");
  EXPECT_EQ(log->at("file_name"), "论文.pdf");
  EXPECT_EQ(log->at("status"), "pending");
  EXPECT_EQ(log->at("percent"), 0);
  // A new log gets one stamp for both columns, which is why a difference between them later shows
  // an update.
  EXPECT_EQ(log->at("created_at"), log->at("updated_at"));
  for (const char* null : {"paper_id", "current_step", "error_msg"}) EXPECT_TRUE(log->at(null).is_null()) << null;

  // The expected list names only the columns worth checking after that update, not the whole row.
  struct Step {
    const char* name;
    ImportLogUpdate update;
    std::vector<std::pair<const char*, value>> expected;
  };
  // The updates run in order on one row, so each expectation includes what earlier steps left:
  // "p1" from the first step is still there in the last.
  const std::vector<Step> steps = {
      {"link the paper", {.paper_id = "p1"}, {{"paper_id", "p1"}, {"status", "pending"}}},
      {"fail", {.status = "failed", .error_msg = "解析失败"}, {{"status", "failed"}, {"error_msg", "解析失败"}}},
      {"complete keeps the old error text",
       {.status = "completed"},
       {{"status", "completed"}, {"error_msg", "解析失败"}}},
      {"step and percent", {.current_step = "embed", .percent = 55}, {{"current_step", "embed"}, {"percent", 55}}},
      {"nothing given touches only updated_at", {}, {{"paper_id", "p1"}, {"status", "completed"}}},
  };
  for (const auto& step : steps) {
    set_column("import_logs", "task_id", task, "updated_at", kOldTime);
    store_.update_import_log(task, step.update);
    log = store_.get_import_log(task);
    for (const auto& [column, v] : step.expected) EXPECT_EQ(log->at(column), v) << step.name << ": " << column;
    EXPECT_GT(std::string(log->at("updated_at").as_string()), kOldTime) << step.name;
    // Equal stamps here would mean that the update had rewritten created_at as well.
    EXPECT_NE(log->at("created_at"), log->at("updated_at")) << step.name;
  }
  // An update for an unknown task neither throws nor creates a row, unlike save_progress, which
  // inserts when the id is new.
  store_.update_import_log("unknown", {.status = "failed"});
  EXPECT_FALSE(store_.get_import_log("unknown"));
}

// The times are chosen so that neither insertion order nor its reverse gives the expected list.
// The third log is half a second later than the first, and as text it also sorts higher, because
// '.' comes after '+' at the position where the two strings differ.
TEST_F(ImportLogTest, ListNewestFirst) {
  const std::string first = store_.create_import_log("a.pdf", "a.pdf");
  const std::string second = store_.create_import_log("b.pdf", "b.pdf");
  const std::string third = store_.create_import_log("c.pdf", "c.pdf");
  set_column("import_logs", "task_id", first, "created_at", "2024-01-02T00:00:00+00:00");
  set_column("import_logs", "task_id", second, "created_at", "2024-01-01T00:00:00+00:00");
  set_column("import_logs", "task_id", third, "created_at", "2024-01-02T00:00:00.500000+00:00");
  std::vector<std::string> tasks;
  for (const auto& log : store_.list_import_logs()) tasks.emplace_back(log.at("task_id").as_string());
  EXPECT_EQ(tasks, (std::vector<std::string>{third, first, second}));
}

}  // namespace
}  // namespace rag::test
