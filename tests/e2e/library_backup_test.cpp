// ragctl backup and ragctl restore against real services: a backup taken while an import, a
// delete and searches go on restores to a library that the check finds in agreement, answers
// searches as the source did and holds the import as interrupted and resumable; a backup killed
// before its manifest is refused by restore and leaves the live library alone; and restore
// refuses a running service's directory and a backup that disagrees with its manifest.
#include "support/library_session.hpp"
#include "support/local_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Words of two papers; none of the held import's, whose embedding requests are held back.
const std::string kQuery = R"({"query": "水稻 灌溉 parsing", "top_k": 8})";

//! The results of the search, or the whole answer when it failed.
std::string search(const RagServiceProcess& service) {
  // A failed answer is prefixed with its status, so comparing two results as strings also exposes
  // a search that failed.
  const HttpResult answer = service.request("POST", "/search", kQuery);
  return answer.status == 200 ? answer.body : std::to_string(answer.status) + " " + answer.body;
}

std::pair<std::optional<int>, std::string> restore(const RagServiceProcess& target, const fs::path& backup) {
  return run_ragctl(target, {"restore", backup.string(), "--data-dir", target.data_dir().string()});
}

//! A service with one paper imported, stopped: a library a restore must not damage.
std::unique_ptr<RagServiceProcess> stopped_library(const LocalModelsProcess& models, std::string& paper) {
  // The service is stopped before it is handed over because restore refuses a directory in use.
  // Its English paper differs from the sources' papers, so a later look at its id tells a replaced
  // library from an untouched one.
  auto service = std::make_unique<RagServiceProcess>(local_models_settings(models, 8, false));
  paper = import_and_follow(*service, write_paper(*service, "own.pdf", english_two_column_paper(2)));
  service->stop();
  return service;
}

// The backup competes with three activities: an import stuck in its embedding step, a permanent
// delete and a loop of searches. The restored copy is then checked, searched and used to finish
// the import.
TEST(LibraryBackup, ACopyTakenWhileTheLibraryChangesRestoresToTheLibraryOfThatMoment) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess source(local_models_settings(models, 8, false));
  const std::string kept = import_and_follow(source, write_paper(source, "kept.pdf", chinese_irrigation_paper()));
  const std::string gone = import_and_follow(source, write_paper(source, "gone.pdf", english_two_column_paper(3)));

  // An import held inside its embedding step for the whole backup.
  models.set_faults(R"([{"endpoint": "embeddings", "match": "实验结果", "delay": 30}])");
  const auto started = source.request(
      "POST", "/api/import", R"({"file_path": ")" + write_paper(source, "cut.pdf", chinese_paper()).string() + R"("})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string cut(json::parse(started.body).at("paper_id").as_string());
  // Waits until the model server has counted an embedding request, for at most 600 rounds of 50
  // ms, about 30 seconds.
  for (int i = 0; i < 600 && models.request_count("embeddings") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(models.request_count("embeddings"), 0) << source.log();

  // This answer, taken while both finished papers are present, is one of the two that the restored
  // library may give.
  const std::string with_gone = search(source);
  std::atomic<bool> backing_up = true;
  std::atomic<int> searches = 0, failed_searches = 0;
  // The count goes up before the request is sent, so a search still in flight is already included.
  // Only the atomics are shared with the main thread, which reads them after the join.
  std::thread searcher([&] {
    while (backing_up) {
      ++searches;
      if (source.request("POST", "/search", kQuery).status != 200) ++failed_searches;
    }
  });
  // The delete runs on its own thread with no ordering against the backup, so the copy may hold
  // the library from before or after it.
  std::thread deleter([&] { source.request("DELETE", "/api/papers/" + gone + "/permanent"); });
  const TempDir dest;
  const auto [code, output] = run_ragctl(source, against(source, {"backup", dest.path().string(), "--uploads"}));
  // The flag is cleared after the delete has ended, so searches cover the delete as well as the
  // backup. Both joins come before the first ASSERT, since a failed ASSERT returns from the test
  // and destroying a joinable thread would terminate the program.
  deleter.join();
  backing_up = false;
  searcher.join();
  ASSERT_EQ(code, 0) << output << source.log();
  EXPECT_NE(output.find("写入暂停"), std::string::npos) << output;
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(failed_searches.load(), 0);
  const std::string without_gone = search(source);
  // The answers must differ, or the comparison after the restore could not show that the copy
  // matches one of the two moments.
  ASSERT_NE(with_gone, without_gone) << "the deleted paper took part in the answer";

  std::string own;
  const auto target = stopped_library(models, own);
  const auto [restored, restore_output] = restore(*target, dest.path());
  ASSERT_EQ(restored, 0) << restore_output;
  // The target uses the same model server, so the delay has to go before the resumed import sends
  // its embedding requests.
  models.set_faults("[]");
  target->start();
  const auto [check_code, report] = library_check(*target);
  EXPECT_EQ(check_code, 0) << report;
  const std::string answer = search(*target);
  // Either whole answer is accepted because the delete raced the backup. A mixture, such as a
  // paper gone from one index but not from the other, may match neither string and would fail
  // here.
  EXPECT_TRUE(answer == with_gone || answer == without_gone)
      << answer << "\nbefore the delete: " << with_gone << "\nafter it: " << without_gone;
  EXPECT_EQ(paper_status(*target, kept), "completed");
  EXPECT_EQ(paper_status(*target, own), "<no paper>") << "the library was replaced, not merged";
  EXPECT_EQ(paper_status(*target, cut), "failed") << "recorded as interrupted\n" << target->log();
  // The resume runs on the target, so what the import needs to finish has to have come across in
  // the backup, including the uploaded file.
  const auto resumed = target->request("POST", "/api/import/" + cut + "/resume");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_NE(target->follow_progress(cut).find(R"("stage": "done")"), std::string::npos) << target->log();
  EXPECT_EQ(paper_status(*target, cut), "completed");
  const auto [final_code, final_report] = library_check(*target);
  EXPECT_EQ(final_code, 0) << final_report;
}

// Each case kills the source service at a named point of the backup, then looks at both sides: the
// source must restart with a sound library, and the target must either keep its own paper or hold
// the source's.
TEST(LibraryBackup, ABackupKilledBeforeItsManifestIsRefusedAndTheLibrariesStayWhole) {
  LocalModelsProcess models({"--dimension", "8"});
  struct Case {
    const char* kill_point;
    bool restorable;
  };
  // The manifest is the dividing line. A service killed just after writing it leaves a complete
  // backup that restores, although the backup command itself reported failure.
  const Case cases[] = {
      {"backup.after_metadata", false},
      {"backup.before_manifest", false},
      {"backup.after_manifest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_point);
    RagServiceProcess source(local_models_settings(models, 8, false));
    const std::string kept = import_and_follow(source, write_paper(source, "kept.pdf", chinese_irrigation_paper()));
    ASSERT_EQ(source.stop(), 0);
    // The crash point is set on this second start, once the import is done, so the paper is in
    // place before the service can be killed.
    source.start({{"RAG_CRASH_POINT", c.kill_point}});
    const TempDir dest;
    const auto [code, output] = run_ragctl(source, against(source, {"backup", dest.path().string(), "--uploads"}));
    EXPECT_NE(code, 0) << output;
    // The exit of the service shows that the crash point was reached. Without this, a backup that
    // failed for another reason would look like a passing case.
    ASSERT_TRUE(source.wait_exit(60).has_value()) << "the backup never reached " << c.kill_point;

    // This start passes no crash point, so the service stays up for the check of the live library.
    source.start();
    const auto [live_code, live_report] = library_check(source);
    EXPECT_EQ(live_code, 0) << live_report;
    EXPECT_EQ(paper_status(source, kept), "completed");
    source.stop();

    std::string own;
    const auto target = stopped_library(models, own);
    const auto [restored, restore_output] = restore(*target, dest.path());
    EXPECT_EQ(restored, c.restorable ? 0 : 1) << restore_output;
    if (!c.restorable) EXPECT_NE(restore_output.find("manifest.json"), std::string::npos) << restore_output;
    // The two statuses mirror each other: after a restore the target's own paper is gone and the
    // source's is present, after a refusal the reverse. The target has not been started again, so
    // both are read from a stopped service.
    EXPECT_EQ(paper_status(*target, own), c.restorable ? "<no paper>" : "completed");
    EXPECT_EQ(paper_status(*target, kept), c.restorable ? "completed" : "<no paper>");
    // The sibling directory with this suffix must be gone after a refusal as well as after a
    // success.
    EXPECT_FALSE(fs::exists(target->data_dir().string() + ".restoring"));
    const auto [target_code, target_report] = library_check(*target);
    EXPECT_EQ(target_code, 0) << target_report;
  }
}

TEST(LibraryBackup, RestoreRefusesARunningServiceAndABackupThatDisagreesWithItsManifest) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess source(local_models_settings(models, 8, false));
  import_and_follow(source, write_paper(source, "kept.pdf", chinese_irrigation_paper()));
  const TempDir backups;
  const fs::path good = backups.path() / "good";
  ASSERT_EQ(run_ragctl(source, against(source, {"backup", good.string(), "--caches"})).first, 0);

  // The spoil functions capture nothing, which lets them be stored as plain function pointers. The
  // last member is text that the refusal must contain, so a case cannot pass by being refused for
  // a different reason.
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& backup);
    bool target_running;
    const char* said;
  };
  const Case cases[] = {
      {"a running service", [](const fs::path&) {}, true, "正被服务使用"},
      {"no manifest", [](const fs::path& b) { fs::remove(b / "manifest.json"); }, false, "manifest.json"},
      {"a changed byte",
       [](const fs::path& b) {
         // Opening for both input and output keeps the existing content. Overwriting one byte
         // leaves the file's length unchanged, so the size cannot give the damage away and the
         // checksum has to.
         std::fstream file(b / "library/bm25/bm25_data.json", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(1);
         file.put('#');
       },
       false, "校验和"},
      {"a missing file", [](const fs::path& b) { fs::remove(b / "library/metadata.db"); }, false, "缺少文件"},
      {"a cut file",
       [](const fs::path& b) {
         // Halving the file changes its length, and the expected message is the one about size,
         // not the one about the checksum.
         const fs::path file = b / "library/vector_store/vectors.db";
         fs::resize_file(file, fs::file_size(file) / 2);
       },
       false, "大小"},
  };
  std::string own;
  // One target serves the whole table, so damage done by one refused restore would also show in
  // the cases after it.
  const auto target = stopped_library(models, own);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spoiling a fresh copy keeps the good backup intact, so each case has a single defect.
    const fs::path copy = backups.path() / c.name;
    fs::copy(good, copy, fs::copy_options::recursive);
    c.spoil(copy);
    if (c.target_running) target->start();
    const auto [code, output] = restore(*target, copy);
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    // The service must be stopped again, or the following cases would be refused for the running
    // service before their own defect mattered.
    if (c.target_running) target->stop();
    EXPECT_EQ(paper_status(*target, own), "completed") << "the library is untouched";
  }
  const auto [check_code, report] = library_check(*target);
  EXPECT_EQ(check_code, 0) << report;
}

TEST(LibraryBackup, BackupRefusesADestinationThatIsNotEmptyOrInsideTheLibrary) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess source(local_models_settings(models, 8, false));
  const TempDir elsewhere;
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // backup looks at the directory.
  std::ofstream(elsewhere.path() / "note.txt") << "kept";
  const struct {
    fs::path dest;
    const char* said;
  } cases[] = {
      {elsewhere.path(), "不为空"},
      {source.data_dir() / "copy", "数据目录之内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    const auto [code, output] = run_ragctl(source, against(source, {"backup", c.dest.string()}));
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
  // The refusal has to come before the destination is created; otherwise a rejected backup would
  // leave a directory inside the library.
  EXPECT_FALSE(fs::exists(source.data_dir() / "copy"));
}

}  // namespace
}  // namespace rag::test
