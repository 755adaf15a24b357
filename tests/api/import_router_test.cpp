#include "api/import_router.hpp"

#include "base/py_json.hpp"
#include "ingestion/orchestrator/interrupted_imports.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "ingestion/parser/parser_error.hpp"
#include "ingestion/pipeline/fake_stages.hpp"
#include "pipeline_types/errors.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

namespace rag::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::http_request;
using test::HttpResult;
using test::multipart_file;

class ImportApiTest : public ::testing::Test {
 protected:
  ImportApiTest() {
    OrchestratorSettings settings;
    settings.progress.throttle_interval = 1000;
    settings.progress.failed_settle_delay = 0.01;
    settings.deployment = deployment;
    stages = std::make_shared<test::FakeStages>();
    orchestrator = std::make_shared<PipelineOrchestrator>(stages, logged.store, settings);
    mount_import_router(router, {.orchestrator = orchestrator, .sqlite = logged.store, .deployment = deployment});
    server = std::make_unique<test::TestServer>(router);
  }

  HttpResult upload(const std::string& filename, const std::string& content) {
    return http_request(server->port(), "POST", "/api/import/upload", multipart_file(filename, content),
                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  HttpResult post_json(const std::string& target, const json::object& body) {
    return http_request(server->port(), "POST", target, json::serialize(body), {{"Content-Type", "application/json"}});
  }
  HttpResult progress(const std::string& paper_id,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(server->port(), "GET", "/api/import/" + paper_id + "/progress", "", headers);
  }
  static std::string detail(const HttpResult& r) {
    return std::string(pyjson::loads(r.body).as_object().at("detail").as_string());
  }
  //! A service of its own over the same store and deployment, as after a restart.
  struct Service {
    std::shared_ptr<PipelineOrchestrator> orchestrator;
    http::Router router;
    std::unique_ptr<test::TestServer> server;
  };
  std::unique_ptr<Service> another_service(std::chrono::milliseconds held_failure_retry) {
    OrchestratorSettings settings;
    settings.progress.failed_settle_delay = 0.01;
    settings.deployment = deployment;
    settings.held_failure_retry = held_failure_retry;
    auto service = std::make_unique<Service>();
    service->orchestrator = std::make_shared<PipelineOrchestrator>(stages, logged.store, settings);
    mount_import_router(service->router,
                        {.orchestrator = service->orchestrator, .sqlite = logged.store, .deployment = deployment});
    service->server = std::make_unique<test::TestServer>(service->router);
    return service;
  }
  //! Makes the store refuse (or take again) every write of a failed progress record, as a full disk would.
  void refuse_failed_writes(bool refuse) {
    logged.store->execute_write([refuse](SqliteConnection& db) {
      for (const std::string when : {"INSERT", "UPDATE"}) {
        std::string sql = refuse ? "CREATE TRIGGER refuse_failed_" : "DROP TRIGGER refuse_failed_";
        sql += when;
        if (refuse)
          sql.append(" BEFORE ")
              .append(when)
              .append(" ON import_progress WHEN NEW.stage = 'failed' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        db.execute(sql);
      }
    });
  }
  //! Uploads a file whose embed stage fails while the store refuses the failure's record; the
  //! store takes such writes again only once the caller says so. Returns the paper id.
  std::string upload_failing_on_a_full_store(const test::TestServer& to) {
    stages->fail_next("embed", std::make_exception_ptr(std::runtime_error("embedding service down")));
    refuse_failed_writes(true);
    const HttpResult r =
        http_request(to.port(), "POST", "/api/import/upload", multipart_file("full.pdf", "%PDF-1.4 full"),
                     {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(pyjson::loads(r.body).as_object().at("paper_id").as_string());
  }
  //! Whether the paper's status becomes the wanted one within ten seconds.
  bool status_becomes(const std::string& paper_id, const std::string& wanted) const {
    return test::eventually([&] { return logged.store->get_paper(paper_id)->at("status").as_string() == wanted; },
                            std::chrono::seconds(10));
  }
  std::vector<fs::path> uploads() const {
    std::vector<fs::path> out;
    const fs::path dir = logged.dir.path() / "data" / "uploads";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  test::LoggedStore logged;
  const DeploymentPaths deployment{logged.dir.path()};
  std::shared_ptr<test::FakeStages> stages;
  std::shared_ptr<PipelineOrchestrator> orchestrator;
  http::Router router;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(ImportApiTest, UploadStoresTheFileAndTheStreamRunsToCompletion) {
  const HttpResult r = upload("../../Paper.PDF", "%PDF-1.4 upload");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto body = pyjson::loads(r.body).as_object();
  const std::string id(body.at("paper_id").as_string());
  EXPECT_EQ(r.body,
            R"({"paper_id":")" + id + R"(","status":"pending","metadata_status":"pending","missing_fields":[]})");

  const auto stored = uploads();
  ASSERT_EQ(stored.size(), 1u);  // the name's directory parts are dropped: nothing outside uploads/
  const std::string name = stored[0].filename().string();
  EXPECT_EQ(name.size(), 12 + 1 + std::string("Paper.PDF").size());
  EXPECT_EQ(name.substr(12), "_Paper.PDF");
  EXPECT_EQ(test::read_file(stored[0]), "%PDF-1.4 upload");
  EXPECT_EQ(logged.store->get_paper(id)->at("file_path").as_string(), "data/uploads/" + name);

  const HttpResult stream = progress(id);
  ASSERT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.headers.at("content-type"), "text/event-stream; charset=utf-8");
  // The first event also sets the client's reconnection delay; no other repeats it.
  EXPECT_TRUE(stream.body.starts_with("retry: 1000\r\nevent: message\r\nid: ")) << stream.body;
  EXPECT_EQ(stream.body.find("retry:", 1), std::string::npos);
  const auto complete = stream.body.find("event: import_complete\r\ndata: {\"paper_id\": \"" + id +
                                         "\", \"stage\": \"done\", \"server_ts\": ");
  ASSERT_NE(complete, std::string::npos) << stream.body;
  EXPECT_TRUE(stream.body.ends_with("\r\n\r\n: close\r\n\r\n"));
  // The last message is the "done" event with the paper's chunk count.
  const auto done = stream.body.rfind("data: {", complete);
  const auto event = pyjson::loads(stream.body.substr(done + 6, stream.body.find("\r\n", done) - done - 6)).as_object();
  EXPECT_EQ(event.at("stage").as_string(), "done");
  EXPECT_EQ(event.at("percent").as_int64(), 100);
  EXPECT_TRUE(event.contains("chunk_count"));

  // Reconnecting with the current sequence: no message, only the end.
  const auto seq = std::to_string(logged.store->get_progress(id)->at("event_seq").as_int64());
  const HttpResult again = progress(id, {{"last-event-id", seq}});
  EXPECT_EQ(again.body.find("event: message"), std::string::npos);
  EXPECT_NE(again.body.find("event: import_complete"), std::string::npos);
  // A Last-Event-ID that is not an integer counts as 0: the current state comes at once.
  EXPECT_NE(progress(id, {{"Last-Event-ID", "abc"}}).body.find("id: " + seq + "\r\n"), std::string::npos);
}

TEST_F(ImportApiTest, UploadRefusalsAndValidation) {
  for (const std::string name : {"a.pdf.txt", "", "notes.txt"}) {
    const HttpResult r = upload(name, "x");
    EXPECT_EQ(r.status, 400u) << name;
    EXPECT_EQ(detail(r), "只支持 PDF 文件");
  }
  const HttpResult no_file =
      http_request(server->port(), "POST", "/api/import/upload", multipart_file("a.pdf", "x", "other"),
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(no_file.status, 422u);
  EXPECT_TRUE(uploads().empty());

  // Same content as a paper in the trash: 409 and the new copy is removed.
  const std::string id(pyjson::loads(upload("a.pdf", "%PDF same").body).as_object().at("paper_id").as_string());
  progress(id);
  logged.store->soft_delete_paper(id);
  const HttpResult dup = upload("b.pdf", "%PDF same");
  EXPECT_EQ(dup.status, 409u);
  EXPECT_EQ(dup.body,
            R"x({"detail":"重复文件: b.pdf (已在回收站,如需恢复请去回收站还原)","paper_id":")x" + id + R"("})");
  EXPECT_EQ(uploads().size(), 1u);
}

// A form that breaks off or never matches its boundary is the client's mistake: 422 with a
// detail that names no server path, and no partial copy left in uploads.
TEST_F(ImportApiTest, BrokenFormsAreRefusedWithoutACopy) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n";
  for (const std::string& body :
       {head + "%PDF-1.4 cut off here", "--Other\r\n" + head.substr(7) + "%PDF\r\n--Other--\r\n",
        std::string("--XyZ\r\nContent-Disposition: form-da")}) {
    SCOPED_TRACE(body);
    const HttpResult r = http_request(server->port(), "POST", "/api/import/upload", body,
                                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Connection", "close"}});
    EXPECT_EQ(r.status, 422u) << r.body;
    EXPECT_EQ(detail(r).find('/'), std::string::npos) << r.body;
    EXPECT_TRUE(uploads().empty());
  }
}

TEST_F(ImportApiTest, ImportByPathCopiesOnceAndRefusesWithStatuses) {
  const fs::path original = logged.dir.write("elsewhere/My Paper.v2.pdf", "%PDF-1.4 path");
  const HttpResult missing = post_json("/api/import", {{"file_path", "nope.pdf"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(detail(missing), "文件不存在: nope.pdf");
  EXPECT_EQ(post_json("/api/import", {{"title", "x"}}).status, 422u);

  // A refused request leaves no copy behind, however often it is repeated.
  const HttpResult forced = post_json("/api/import", {{"file_path", original.string()}, {"force_reimport", true}});
  EXPECT_EQ(forced.status, 409u);
  EXPECT_EQ(detail(forced), "强制重导已禁用，请使用重处理入口保留现有论文引用");
  EXPECT_TRUE(uploads().empty());
  const HttpResult first = post_json("/api/import", {{"file_path", original.string()}});
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string first_id(pyjson::loads(first.body).as_object().at("paper_id").as_string());
  progress(first_id);
  for (int i = 0; i < 2; ++i) {
    const HttpResult again = post_json("/api/import", {{"file_path", original.string()}});
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(pyjson::loads(again.body).as_object().at("paper_id").as_string(), first_id) << "the paper that holds it";
  }
  ASSERT_EQ(uploads().size(), 1u);

  // A file already inside the uploads directory is not copied again.
  const fs::path inside = logged.dir.write("data/uploads/0123456789ab_Inside.pdf", "%PDF-1.4 inside");
  const HttpResult ok = post_json("/api/import", {{"file_path", inside.string()}, {"title", ""}});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(uploads().size(), 2u);
  const std::string id(pyjson::loads(ok.body).as_object().at("paper_id").as_string());
  progress(id);
  const auto paper = logged.store->get_paper(id).value();
  EXPECT_EQ(paper.at("file_path").as_string(), "data/uploads/0123456789ab_Inside.pdf");
  EXPECT_EQ(paper.at("title").as_string(), "0123456789ab_Inside");  // empty title: name without extension
}

// A failure the store refuses to take (a full disk) still ends the run: the stream ends "failed"
// with the stage's own message, and once the store takes writes again a resume, without a
// restart, writes the held failure and runs the import to its end.
TEST_F(ImportApiTest, AFailureTheStoreRefusesStillEndsTheStreamAndResumes) {
  const std::string id = upload_failing_on_a_full_store(*server);
  const std::string failed = progress(id).body;
  EXPECT_NE(failed.find(R"("stage": "failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("error": "embedding service down")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("stage_detail": "embed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find("event: import_complete\r\ndata: {\"paper_id\": \"" + id + "\", \"stage\": \"failed\""),
            std::string::npos)
      << failed;

  refuse_failed_writes(false);
  EXPECT_EQ(post_json("/api/import/" + id + "/resume", {}).status, 200u);
  const std::string done = progress(id).body;
  EXPECT_NE(done.find("\"stage\": \"done\""), std::string::npos) << done;
  EXPECT_EQ(logged.store->get_paper(id)->at("status").as_string(), "completed");
}

// A held failure is written by the orchestrator's own timer as soon as the store takes writes
// again, with no import, resume or reprocess to carry it.
TEST_F(ImportApiTest, AHeldFailureIsWrittenOnceTheStoreTakesWritesAgain) {
  const auto retrying = another_service(std::chrono::milliseconds(20));
  const std::string id = upload_failing_on_a_full_store(*retrying->server);
  const std::string failed = http_request(retrying->server->port(), "GET", "/api/import/" + id + "/progress").body;
  EXPECT_NE(failed.find("event: import_complete\r\ndata: {\"paper_id\": \"" + id + "\", \"stage\": \"failed\""),
            std::string::npos)
      << failed;
  EXPECT_EQ(logged.store->get_progress(id)->at("stage").as_string(), "embed");  // refused while the disk is full

  refuse_failed_writes(false);
  EXPECT_TRUE(status_becomes(id, "failed"));
  const auto record = logged.store->get_progress(id).value();
  EXPECT_EQ(record.at("stage").as_string(), "failed");
  EXPECT_EQ(record.at("stage_detail").as_string(), "embed");
  EXPECT_EQ(record.at("error_msg").as_string(), "embedding service down");
  EXPECT_FALSE(retrying->orchestrator->held_failure(id));
}

// A failure still held when the service stops is recorded by the next start's recovery of
// interrupted imports, at the stage it failed in, and resumes from there.
TEST_F(ImportApiTest, AFailureHeldAtAStopIsRecordedByTheNextStart) {
  const std::string id = upload_failing_on_a_full_store(*server);
  EXPECT_NE(progress(id).body.find(R"("stage": "failed")"), std::string::npos);
  server.reset();  // the service stops with the failure unwritten
  refuse_failed_writes(false);
  EXPECT_EQ(recover_interrupted_imports(*stages, *logged.store), 1);
  EXPECT_EQ(logged.store->get_paper(id)->at("status").as_string(), "failed");
  const auto record = logged.store->get_progress(id).value();
  EXPECT_EQ(record.at("stage").as_string(), "failed");
  EXPECT_EQ(record.at("stage_detail").as_string(), "embed");

  const auto restarted = another_service(std::chrono::milliseconds(5000));
  const unsigned short port = restarted->server->port();
  EXPECT_EQ(
      http_request(port, "POST", "/api/import/" + id + "/resume", "{}", {{"Content-Type", "application/json"}}).status,
      200u);
  EXPECT_NE(http_request(port, "GET", "/api/import/" + id + "/progress").body.find("\"stage\": \"done\""),
            std::string::npos);
}

// A failed paper's stored copy belongs to nobody once a new upload of the same file replaces
// the paper: it goes, and uploads holds one copy however often the file is uploaded again.
TEST_F(ImportApiTest, ReuploadOfAFailedFileLeavesOneCopy) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    stages->fail_next("parse", std::make_exception_ptr(ParserError("页树成环", ErrorCode::kLimitExceeded)));
    const HttpResult r = upload("cycle.pdf", "%PDF-1.4 cycle");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id(pyjson::loads(r.body).as_object().at("paper_id").as_string());
    const std::string stream = progress(id).body;
    EXPECT_NE(stream.find(R"("stage": "failed")"), std::string::npos) << stream;
    // The paper is marked failed just after its stream ends; only then is it replaceable.
    EXPECT_TRUE(status_becomes(id, "failed"));
    EXPECT_EQ(uploads().size(), 1u);
  }
}

// With less free space than the margin on the uploads or data file system, a new file is
// refused with 507 before anything is written, by upload and by path alike.
TEST_F(ImportApiTest, ImportsAreRefusedWhileTheDiskIsNearlyFull) {
  http::Router full;
  mount_import_router(full, {.orchestrator = orchestrator,
                             .sqlite = logged.store,
                             .deployment = deployment,
                             .data_dir = logged.dir.path() / "data" / "rag",
                             .min_free_bytes = std::numeric_limits<std::uint64_t>::max()});
  test::TestServer nearly_full(full);
  const fs::path original = logged.dir.write("elsewhere/paper.pdf", "%PDF-1.4 path");
  const HttpResult answers[] = {
      http_request(nearly_full.port(), "POST", "/api/import/upload", multipart_file("a.pdf", "%PDF-1.4 up"),
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Connection", "close"}}),
      http_request(nearly_full.port(), "POST", "/api/import",
                   json::serialize(json::object{{"file_path", original.string()}}),
                   {{"Content-Type", "application/json"}}),
  };
  for (const HttpResult& r : answers) {
    EXPECT_EQ(r.status, 507u) << r.body;
    const std::string text = detail(r);
    EXPECT_EQ(text.rfind("磁盘空间不足: 可用 ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("(storage.min_free_mb)")) << text;
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(upload("b.pdf", "%PDF-1.4 room").status, 200u);  // the same service without the margin
}

TEST_F(ImportApiTest, ImportByPathCopiesOnlyRegularFilesWithThePdfMagic) {
  const std::string not_a_pdf = "文件不是有效的 PDF(magic 校验失败)";
  const std::pair<std::string, std::string> refused[] = {
      {logged.dir.write("state/settings.json", R"({"api_key": "sk-secret"})").string(), not_a_pdf},
      {"/proc/self/environ", not_a_pdf},
      {logged.dir.write("empty.pdf", "").string(), not_a_pdf},
      {logged.dir.write("short.pdf", "%PDF").string(), not_a_pdf},
      {(logged.dir.path() / "state").string(), "路径不是普通文件,无法导入"},
      {"/dev/zero", "路径不是普通文件,无法导入"},
  };
  for (const auto& [path, message] : refused) {
    const HttpResult r = post_json("/api/import", {{"file_path", path}});
    EXPECT_EQ(r.status, 422u) << path;
    EXPECT_EQ(r.body, R"({"detail":")" + message + R"("})") << path;
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(logged.store->list_papers().empty());
}

TEST_F(ImportApiTest, LongNamesAreStoredUnderAShortenedName) {
  const std::string long_name = std::string(300, 'n') + ".pdf";
  const HttpResult uploaded = upload(long_name, "%PDF-1.4 long upload");
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  // A file name as long as the file system allows, imported by path: the copy's prefix must
  // not push it over the limit.
  const fs::path original = logged.dir.write("in/" + std::string(251, 'p') + ".pdf", "%PDF-1.4 long path");
  const HttpResult imported = post_json("/api/import", {{"file_path", original.string()}});
  ASSERT_EQ(imported.status, 200u) << imported.body;

  const auto stored = uploads();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& file : stored) {
    EXPECT_EQ(file.filename().string().size(), 255u);
    EXPECT_EQ(file.extension(), ".pdf");
  }
  const std::string id(pyjson::loads(imported.body).as_object().at("paper_id").as_string());
  progress(id);
  EXPECT_EQ(logged.store->get_paper(id)->at("title").as_string(), std::string(251, 'p'));  // the original name
  progress(std::string(pyjson::loads(uploaded.body).as_object().at("paper_id").as_string()));
}

TEST_F(ImportApiTest, UploadNamesAreCleanedBeforeTheyAreStored) {
  // The name arrives percent-encoded (RFC 5987): a byte that is not UTF-8, CR, LF and NUL.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''bad%FF%0D%0A%00name.pdf\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-1.4 odd name\r\n--XyZ--\r\n";
  const HttpResult first = http_request(server->port(), "POST", "/api/import/upload", body,
                                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  progress(std::string(pyjson::loads(first.body).as_object().at("paper_id").as_string()));
  const auto stored = uploads();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].filename().string().substr(12), "_bad\uFFFDname.pdf");

  // The same content again: the refusal names the file by its cleaned name.
  const HttpResult again = http_request(server->port(), "POST", "/api/import/upload", body,
                                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(detail(again), "重复文件: bad\uFFFDname.pdf (已导入成功,无需重复导入)");
}

TEST_F(ImportApiTest, ResumeReprocessAndProgressOfUnknownPapers) {
  EXPECT_EQ(detail(post_json("/api/import/zz/resume", {})), "论文不存在: zz");
  EXPECT_EQ(post_json("/api/import/zz/reprocess", {}).status, 409u);
  const HttpResult unknown = progress("zz");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(detail(unknown), "论文不存在");
  EXPECT_EQ(pyjson::loads(unknown.body).as_object().size(), 1u) << "only a refused duplicate names a paper";

  // No progress record, but a completed paper: the end at once.
  const std::string done = logged.store->add_paper({.file_path = "x.pdf", .file_hash = "h1"});
  const HttpResult stream = progress(done);
  EXPECT_EQ(stream.body.find("event: message"), std::string::npos);
  EXPECT_TRUE(stream.body.starts_with("retry: 1000\r\nevent: import_complete\r\n")) << stream.body;
  EXPECT_NE(stream.body.find("\"stage\": \"done\""), std::string::npos);

  // A record at "done" while the paper reads "pending": the stream completes the paper.
  const std::string pending = logged.store->add_paper({.file_path = "y.pdf", .file_hash = "h2", .status = "pending"});
  logged.store->update_chunk_count(pending, 7);
  logged.store->save_progress(pending, "y.pdf", "h2", {.stage = "done", .event_seq = 3, .percent = 100});
  const HttpResult finishing = progress(pending);
  EXPECT_NE(finishing.body.find("\"chunk_count\": 7}"), std::string::npos) << finishing.body;
  EXPECT_EQ(logged.store->get_paper(pending)->at("status").as_string(), "completed");

  const fs::path file = logged.dir.write("r.pdf", "%PDF-1.4 r");
  const HttpResult started = post_json("/api/import", {{"file_path", file.string()}});
  const std::string id(pyjson::loads(started.body).as_object().at("paper_id").as_string());
  progress(id);  // until the run ends
  EXPECT_EQ(post_json("/api/import/" + id + "/resume", {}).body, R"({"paper_id":")" + id + R"(","status":"resuming"})");
  progress(id);
  EXPECT_EQ(post_json("/api/import/" + id + "/reprocess", {}).body,
            R"({"paper_id":")" + id + R"(","status":"reprocessing"})");
  progress(id);
}

TEST_F(ImportApiTest, AStreamLearnsOfEachWriteWithoutWaitingForItsPoll) {
  // Polls an hour apart: every event after the first can only come from the wake-up of a write.
  http::Router slow_router;
  mount_import_router(slow_router, {.sqlite = logged.store, .deployment = deployment, .progress_poll_seconds = 3600});
  test::TestServer slow_server(slow_router);
  const std::string id = logged.store->add_paper({.file_path = "s.pdf", .file_hash = "hs", .status = "pending"});
  logged.store->save_progress(id, "s.pdf", "hs", {.stage = "parse", .event_seq = 1});

  test::ArrivingAnswer stream(slow_server.port(), "/api/import/" + id + "/progress");
  stream.read_until("id: 1\r\n");
  // Writes from another thread, as the progress reporter's worker makes them.
  std::thread([&] {
    logged.store->save_progress(id, "s.pdf", "hs", {.stage = "embed", .step = 2, .total = 7, .event_seq = 2});
  }).join();
  const std::size_t second = stream.read_until("id: 2\r\n");
  std::thread([&] {
    logged.store->save_progress(id, "s.pdf", "hs", {.stage = "done", .event_seq = 3, .percent = 100});
  }).join();
  const std::size_t third = stream.read_until("id: 3\r\n");
  const std::size_t complete = stream.read_until("event: import_complete\r\n");
  stream.read_until(": close\r\n");
  EXPECT_LT(second, third);
  EXPECT_LT(third, complete);
  EXPECT_NE(stream.received().find("\"stage\": \"embed\"", second), std::string::npos);
  EXPECT_NE(stream.received().find("\"stage\": \"done\"", complete), std::string::npos);
  EXPECT_EQ(stream.received().find("keep-alive"), std::string::npos);
  EXPECT_EQ(logged.store->get_paper(id)->at("status").as_string(), "completed");
}

TEST_F(ImportApiTest, RagctlImportUploadsAndFollowsEachFile) {
  const fs::path good = logged.dir.write("in/good.pdf", "%PDF-1.4 good");
  const fs::path bad = logged.dir.write("in/bad.pdf", "%PDF-1.4 bad");
  stages->fail_next("embed", std::make_exception_ptr(PipelineError("服务拒绝", ErrorCode::kEmbeddingNotConfigured)));
  const fs::path log = logged.dir.path() / "ragctl.log";
  test::ChildProcess ragctl(fs::path(RAG_BIN_DIR) / "ragctl",
                            {"import", bad.string(), "--server", "http://127.0.0.1:" + std::to_string(server->port()),
                             (logged.dir.path() / "missing.pdf").string()},
                            {}, log);
  EXPECT_EQ(ragctl.wait_exit(60), 1);
  const std::string out = test::read_file(log);
  EXPECT_NE(out.find("bad.pdf: 导入失败 paper_id="), std::string::npos) << out;
  EXPECT_NE(out.find(": 服务拒绝 (error_code=embedding_not_configured, 需要修改服务的配置)"), std::string::npos) << out;
  EXPECT_NE(out.find("missing.pdf: 导入失败: 文件不存在: "), std::string::npos) << out;

  test::ChildProcess second(fs::path(RAG_BIN_DIR) / "ragctl",
                            {"import", good.string(), "--server", "127.0.0.1:" + std::to_string(server->port())}, {},
                            log);
  EXPECT_EQ(second.wait_exit(60), 0);
  const std::string out2 = test::read_file(log);
  EXPECT_NE(out2.find("good.pdf: 导入完成 "), std::string::npos) << out2;
}

}  // namespace
}  // namespace rag::api
