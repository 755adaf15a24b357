/*
 * Drives the paper routes of an in-process service over HTTP: listing, search, edits, trash,
 * deletion, file download and the OpenAPI document. Each test gets its own running service from
 * the fixture and adds papers directly to the library. It then sends requests with call() and
 * compares the replies with what SQLite, the vector store and the BM25 index hold. Starting states
 * such as a failed or trashed paper are mostly set through sqlite(), so that a test depends on few
 * routes besides the one it checks.
 */
#include "api/papers_router.hpp"

#include "base/utf8.hpp"
#include "stores/sqlite/sqlite_connection.hpp"
#include "support/library_fixture.hpp"

#include <functional>
#include <future>
#include <limits>
#include <thread>

namespace rag::test {
namespace {

namespace json = boost::json;

class PapersApi : public LibraryFixture {
 protected:
  void SetUp() override { start(); }
};

// Keeps the order of the reply, so comparing the result checks the sorting of a list as well as
// its members.
std::vector<std::string> titles(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& p : list.as_array()) out.emplace_back(p.at("title").as_string());
  return out;
}

TEST_F(PapersApi, ListingHidesFailedPapersAndFiltersConfidence) {
  const auto a = add_paper("alpha", 0);
  const auto b = add_paper("beta", 0);
  add_paper("gamma", 0);
  sqlite().update_paper(a, {{"metadata_confidence", 0.9}});
  sqlite().update_paper(b, {{"status", "failed"}});
  // The expected order is the reverse of the order in which the papers were added; beta is hidden
  // because it failed.
  EXPECT_EQ(titles(json_of(call("GET", "/api/papers"))), (std::vector<std::string>{"gamma", "alpha"}));
  const auto all = json_of(call("GET", "/api/papers?include_failed=true"));
  ASSERT_EQ(all.as_array().size(), 3u);
  // With failed papers included, beta sits between gamma and alpha. The test stored only its
  // status, so this message is what the service supplies when no reason was recorded.
  EXPECT_EQ(all.at(1).at("error_msg"), "未知 阶段失败,详细原因未记录");
  // Alpha passes with 0.9. Gamma, whose confidence the test never sets, is left out rather than
  // let through.
  EXPECT_EQ(titles(json_of(call("GET", "/api/papers?min_confidence=0.5"))), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(call("GET", "/api/papers?min_confidence=high").status, 422u);
}

// The words "trash" and "search" stand where a paper id could stand, so a template route that
// matched first would look them up as ids.
TEST_F(PapersApi, LiteralPathsAreNeverTakenByTheTemplates) {
  const auto a = add_paper("alpha", 1);
  // The search below finds this abstract although the case of the word differs.
  sqlite().update_paper(a, {{"abstract", "A Transformer model"}});
  sqlite().soft_delete_paper(a);
  EXPECT_EQ(titles(json_of(call("GET", "/api/papers/trash"))), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(json_of(call("GET", "/api/papers/search?q=transformer&limit=500")).as_array().empty());  // trashed
  ASSERT_EQ(call("POST", "/api/papers/" + a + "/restore").status, 200u);
  EXPECT_EQ(titles(json_of(call("GET", "/api/papers/search?q=transformer&limit=500"))),
            (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(call("GET", "/api/papers/search?year_min=x").status, 422u);
  // The first restore took the paper out of the trash, so a second one is a conflict, not a silent
  // success.
  const auto restore_again = call("POST", "/api/papers/" + a + "/restore");
  EXPECT_EQ(restore_again.status, 409u);
  EXPECT_EQ(json_of(restore_again).at("detail"), "论文不在回收站");

  sqlite().soft_delete_paper(a);
  // Emptying the trash must clear all three stores: the row, the vectors and the BM25 entries.
  // Alpha was the only paper, so the index count falls to 0.
  const auto emptied = json_of(call("DELETE", "/api/papers/trash/empty"));
  EXPECT_EQ(emptied.at("deleted_count"), 1);
  EXPECT_FALSE(sqlite().get_paper(a));
  EXPECT_TRUE(app.components.vector_store->get_chunk_ids_by_paper(a).empty());
  EXPECT_EQ(app.components.bm25->count(), 0u);
}

TEST_F(PapersApi, PatchIgnoresNullsAndWorksInTheTrash) {
  const auto a = add_paper("alpha", 0, 2020);
  sqlite().soft_delete_paper(a);
  // A null leaves its field alone, so the year stays 2020 while the title and the keywords change.
  const auto r = call("PATCH", "/api/papers/" + a, R"({"title": "新标题", "year": null, "keywords": ["gan", "图像"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto p = json_of(r);
  EXPECT_EQ(p.at("title"), "新标题");
  EXPECT_EQ(p.at("year"), 2020);
  EXPECT_EQ(p.at("keywords").at(1), "图像");
  // An unknown id is refused even when the patch holds nothing to change.
  EXPECT_EQ(call("PATCH", "/api/papers/nope", "{}").status, 404u);
  EXPECT_EQ(call("PATCH", "/api/papers/" + a, R"({"year": "soon"})").status, 422u);
}

TEST_F(PapersApi, NumbersOutsideTheirFieldsAreRefusedWithValidJson) {
  const auto a = add_paper("alpha", 0, 2020);
  struct Case {
    std::string method, target, body, error_type;
  };
  const std::string patch = "/api/papers/" + a;
  // The cases differ in why the number is refused. 1e20 is a finite double but too large for a
  // 64-bit integer, and 9223372036854775808 is just one above the largest. 1e400 overflows a
  // double, so it is reported as not finite rather than as out of range.
  const Case cases[] = {
      {"PATCH", patch, R"({"year": 1e20})", "less_than_equal"},
      {"PATCH", patch, R"({"year": 1e300})", "less_than_equal"},
      {"PATCH", patch, R"({"year": -1e20})", "greater_than_equal"},
      {"PATCH", patch, R"({"year": 9223372036854775808})", "less_than_equal"},
      {"PATCH", patch, R"({"year": 99999999999999999999999})", "less_than_equal"},
      {"PATCH", patch, R"({"year": 1e400})", "finite_number"},
      {"PATCH", patch, R"({"metadata_confidence": -1e400})", "finite_number"},
      {"GET", "/api/papers/search?year_min=99999999999999999999", "", "less_than_equal"},
      {"GET", "/api/papers/search?year_max=-99999999999999999999", "", "greater_than_equal"},
      {"GET", "/api/papers?min_confidence=1e400", "", "finite_number"},
      {"GET", "/api/papers?min_confidence=nan", "", "finite_number"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422u) << c.target << " " << c.body;
    // Parsing with an error code makes a malformed reply fail the test with its body shown,
    // instead of throwing out of the loop.
    boost::system::error_code ec;
    const auto body = json::parse(r.body, ec);  // strict JSON: no Infinity or NaN
    ASSERT_FALSE(ec) << r.body;
    EXPECT_EQ(body.at("detail").at(0).at("type"), json::value(c.error_type)) << r.body;
  }
  // None of the refused patches may have touched the stored year.
  EXPECT_EQ(sqlite().get_paper(a)->at("year"), 2020);
  // The largest 64-bit integer itself is accepted and comes back exactly, which a detour through a
  // double would not allow.
  EXPECT_EQ(json_of(call("PATCH", patch, R"({"year": 9223372036854775807})")).at("year"),
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(PapersApi, ListingIsValidUtf8WhateverTheStoreHolds) {
  const auto a = add_paper("alpha", 0);
  // The title holds one invalid byte, and the authors end in a three-byte character cut after its
  // second byte. Each bad byte is replaced by its own U+FFFD, so the title gains one and the
  // authors gain two.
  sqlite().update_paper(a, {{"title", "bad\xff title"}, {"authors", "cut \xe6\x96"}});
  const auto r = call("GET", "/api/papers");
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(utf8::is_valid(r.body));
  EXPECT_EQ(json_of(r).at(0).at("title"), "bad\uFFFD title");
  EXPECT_EQ(json_of(r).at(0).at("authors"), "cut \uFFFD\uFFFD");
}

TEST_F(PapersApi, DeletesSoftBatchAndPermanent) {
  const auto a = add_paper("alpha", 2);
  const auto b = add_paper("beta", 1);
  // The id of alpha is sent twice but is deleted and counted once, and the unknown "m" is reported
  // as failed without spoiling the batch. Comparing the serialized text also fixes the order of
  // the members.
  const auto batch =
      json_of(call("POST", "/api/papers/batch-delete", R"({"paper_ids": [")" + a + R"(", ")" + a + R"(", "m"]})"));
  EXPECT_EQ(json::serialize(batch), R"({"status":"ok","deleted_count":1,"deleted":[")" + a + R"("],"failed":["m"]})");
  EXPECT_FALSE(sqlite().get_paper(a)->at("deleted_at").is_null());

  // Permanent deletion of an unknown id succeeds, whereas moving one to the trash answers 404. The
  // permanent batch below still lists its unknown id as failed.
  EXPECT_EQ(call("DELETE", "/api/papers/missing/permanent").status, 200u);
  EXPECT_EQ(call("DELETE", "/api/papers/missing").status, 404u);
  const auto perm =
      json_of(call("POST", "/api/papers/batch-delete", R"({"paper_ids": [")" + b + R"(", "m"], "permanent": true})"));
  EXPECT_EQ(perm.at("deleted"), json::array{json::value(b)});
  EXPECT_EQ(perm.at("failed"), json::array{"m"});
  EXPECT_FALSE(sqlite().get_paper(b));
  EXPECT_EQ(app.components.bm25->count(), 2u);  // alpha's chunks stay: it is only trashed
  EXPECT_EQ(call("POST", "/api/papers/batch-delete", R"({"permanent": true})").status, 422u);
}

// A change to the library that waits for the database (another program holds its write lock)
// waits off the event loop: /health is answered meanwhile, and the change is made once the lock
// is free.
TEST_F(PapersApi, ChangesWaitingForTheDatabaseLeaveTheLoopServing) {
  const auto a = add_paper("alpha", 0);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    // Brings the paper into the state its request needs, for example into the trash before a
    // restore.
    std::function<void()> prepare;
  };
  // All cases share one paper, so their order matters: the checks after the loop expect the title
  // from the first case and the trashed state left by the last.
  const std::vector<Case> cases = {
      {"PATCH", "/api/papers/" + a, R"({"title": "新标题"})", [] {}},
      {"DELETE", "/api/papers/" + a, "", [] {}},
      {"POST", "/api/papers/" + a + "/restore", "", [&] { sqlite().soft_delete_paper(a); }},
      {"POST", "/api/papers/batch-delete", R"({"paper_ids": [")" + a + R"("]})", [&] { sqlite().restore_paper(a); }},
  };
  for (const Case& c : cases) {
    // This writes to the same database, so it has to run before the lock is taken, or it would
    // wait for that lock itself.
    c.prepare();
    SqliteConnection other(sqlite().db_path());
    // BEGIN IMMEDIATE takes the write lock at once, without needing a write first.
    other.exec_script("BEGIN IMMEDIATE");
    // call() blocks until its reply arrives, so it needs a thread of its own. The captured
    // references stay valid because get() is called within the same iteration.
    std::future<HttpResult> change = std::async(std::launch::async, [&] { return call(c.method, c.target, c.body); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the change is waiting by now
    EXPECT_EQ(call("GET", "/health").status, 200u) << c.target;
    // The lock must be released before get(), since this thread would otherwise wait for a change
    // that waits for its lock.
    other.exec_script("COMMIT");
    EXPECT_EQ(change.get().status, 200u) << c.method << " " << c.target;
  }
  EXPECT_EQ(sqlite().get_paper(a)->at("title"), "新标题");
  EXPECT_FALSE(sqlite().get_paper(a)->at("deleted_at").is_null());
}

TEST_F(PapersApi, ServesTheStoredFileWithRanges) {
  const auto a = add_paper("alpha", 0);
  const auto r = call("GET", "/api/papers/" + a + "/file");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "%PDF-1.4 alpha");
  EXPECT_EQ(r.headers.at("content-type"), "application/pdf");
  EXPECT_EQ(r.headers.at("content-disposition"), "attachment; filename=\"alpha.pdf\"");
  EXPECT_EQ(r.headers.at("accept-ranges"), "bytes");
  // Both ends of a range are included: bytes 1 to 3 of "%PDF-1.4 alpha" are "PDF". The file has 14
  // bytes, so a range starting at 99 cannot be served and gives 416.
  const auto part = call("GET", "/api/papers/" + a + "/file", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "PDF");
  EXPECT_EQ(call("GET", "/api/papers/" + a + "/file", "", {{"Range", "bytes=99-"}}).status, 416u);
  EXPECT_EQ(json_of(call("GET", "/api/papers/" + a + "/file-path")).at("path"),
            json::value((dir.path() / "data/uploads/alpha.pdf").string()));

  sqlite().update_paper(a, {{"title", "x"}});
  // Only the file goes and the row stays, so the 404 names a missing file, unlike the message for
  // an unknown paper below.
  std::filesystem::remove(dir.path() / "data/uploads/alpha.pdf");
  const auto gone = call("GET", "/api/papers/" + a + "/file");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(json_of(gone).at("detail"), "原文件不存在或已被移动");
  EXPECT_EQ(json_of(call("GET", "/api/papers/nope/file")).at("detail"), "论文不存在");
}

}  // namespace
}  // namespace rag::test

namespace rag::test {
namespace {

TEST_F(PapersApi, OpenApiDescribesEveryRoute) {
  const auto doc = json_of(call("GET", "/openapi.json"));
  EXPECT_EQ(doc.at("info").at("title"), "RAG 检索 + 导入微服务");
  const auto& paths = doc.at("paths").as_object();
  // The routes come from the running router, so a route added without a description fails here.
  for (const auto& route : app.router.routes()) {
    // Asserted rather than expected, because the lookup by at() below would throw on a missing
    // path.
    ASSERT_TRUE(paths.contains(route.pattern)) << route.pattern;
    std::string method(boost::beast::http::to_string(route.method));
    // OpenAPI writes methods in lower case while to_string gives "GET". The cast to unsigned char
    // is needed because tolower is undefined for negative values.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(paths.at(route.pattern).as_object().contains(method)) << method << " " << route.pattern;
  }
}

}  // namespace
}  // namespace rag::test
