// The service killed (SIGKILL) at chosen places of an import — inside each stage, inside the
// keyword index's save, inside the vector store's write and its compaction — then started
// again: every time the library check finds the three stores in agreement, and a resume of the
// paper reaches "done" with the stores still agreeing. Likewise for a re-embedding of the
// library with another model, killed between its steps and inside the swap of the stores: the
// next start continues it to its end, and the library then agrees and answers with the new model.
#include "support/library_session.hpp"
#include "support/local_models.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Every place an import can be cut off at, in the order an import passes them. "@N" is the
// N-th pass: the summary chunk is the vector store's second write of the import.
const char* const kKillPoints[] = {
    "stage.parse",
    "stage.clean",
    "stage.chunk",
    "stage.embed",
    "stage.embed@2",
    "vectors.write.before_commit",
    "vectors.compact.before_commit",
    "vectors.compact.before_rename",
    "index.after_vectors",
    "keywords.journal.before_append",
    "keywords.fold.before_rename",
    "keywords.fold.before_journal_removal",
    "index.after_keywords",
    "index.before_summary",
    "vectors.write.before_commit@2",
    "import.before_done",
};

std::string paper_id_of(const HttpResult& answer) {
  return std::string(json::parse(answer.body).at("paper_id").as_string());
}

TEST(CrashHarness, EveryKillPointLeavesAgreeingStoresAndAResumableImport) {
  LocalModelsProcess models({"--dimension", "8"});
  int tried = 0, inconsistent = 0;
  for (const char* point : kKillPoints) {
    SCOPED_TRACE(point);
    // A library with a free share of vector rows large enough that the next write compacts.
    RagServiceProcess service(local_models_settings(models, 8, false),
                              R"({"storage": {"vector_compact_free_ratio": 0.05}, "embedding": {"batch_size": 2}})");
    const std::string kept = import_and_follow(service, write_paper(service, "kept.pdf", chinese_irrigation_paper()));
    const std::string gone = import_and_follow(service, write_paper(service, "gone.pdf", english_two_column_paper(6)));
    ASSERT_EQ(service.request("DELETE", "/api/papers/" + gone + "/permanent").status, 200u);
    ASSERT_EQ(paper_status(service, kept), "completed");
    ASSERT_EQ(service.stop(), 0);

    auto pages = chinese_paper();
    pages.resize(2);
    const fs::path pdf = write_paper(service, "cut.pdf", pages);
    service.start({{"RAG_CRASH_POINT", point}});
    const auto started = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string id = paper_id_of(started);
    ASSERT_TRUE(service.wait_exit(60).has_value()) << "the import never reached " << point << "\n" << service.log();
    ++tried;

    service.start();
    const auto [after_kill, report] = library_check(service);
    EXPECT_EQ(after_kill, 0) << report;
    inconsistent += after_kill == 0 ? 0 : 1;
    EXPECT_EQ(paper_status(service, id), "failed") << "recorded as interrupted";
    const auto resumed = service.request("POST", "/api/import/" + id + "/resume");
    ASSERT_EQ(resumed.status, 200u) << resumed.body;
    EXPECT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();
    EXPECT_EQ(paper_status(service, id), "completed");
    const auto [after_resume, final_report] = library_check(service);
    EXPECT_EQ(after_resume, 0) << final_report;
    inconsistent += after_resume == 0 ? 0 : 1;
    EXPECT_EQ(paper_status(service, kept), "completed");
    service.stop();
  }
  std::printf("crash harness: %d kill points tried, %d inconsistencies found\n", tried, inconsistent);
}

// Every place a re-embedding can be cut off at: after its first and second step of chunks, in
// the built store's write, and on either side of the renames that put the built store in place.
const char* const kReembedKillPoints[] = {
    "reembed.after_step",           "reembed.after_step@2",           "vectors.write.before_commit@2",
    "vectors.replace.after_retire", "vectors.replace.before_cleanup",
};

std::string reembed_status(const RagServiceProcess& service) {
  const auto answer = service.request("GET", "/api/internal/reembed");
  return std::string(json::parse(answer.body).at("status").as_string());
}

TEST(CrashHarness, ReembeddingKilledAnywhereContinuesAtTheNextStart) {
  LocalModelsProcess models({"--dimension", "8"});
  // Two chunks per embedding request and one request in flight: a step of two chunks.
  const std::string tuning = R"({"embedding": {"batch_size": 2, "max_concurrency": 1}})";
  json::object other_model = json::parse(local_models_settings(models, 8, false)).as_object();
  other_model["embedding"].as_object()["model"] = "m-next";
  for (const char* point : kReembedKillPoints) {
    SCOPED_TRACE(point);
    RagServiceProcess service(local_models_settings(models, 8, false), tuning);
    const std::string kept = import_and_follow(service, write_paper(service, "kept.pdf", chinese_irrigation_paper()));
    ASSERT_EQ(paper_status(service, kept), "completed");
    ASSERT_EQ(service.stop(), 0);

    service.reconfigure(json::serialize(other_model), tuning);
    service.start({{"RAG_CRASH_POINT", point}});
    ASSERT_EQ(service.request("POST", "/api/internal/reembed").status, 200u);
    ASSERT_TRUE(service.wait_exit(60).has_value()) << "the re-embedding never reached " << point << "\n"
                                                   << service.log();

    service.start();
    for (int i = 0; i < 600 && reembed_status(service) == "running"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A kill inside the swap leaves nothing to continue: the start finishes the swap itself.
    EXPECT_NE(reembed_status(service), "failed") << service.log();
    const auto [code, report] = library_check(service);
    EXPECT_EQ(code, 0) << report;
    EXPECT_EQ(sqlite_rows(service.data_dir() / "vector_store/vectors.db", "SELECT value FROM meta WHERE key = 'model'"),
              std::vector<SqlRow>{{"m-next"}});
    const auto search = service.request("POST", "/search", R"({"query": "水稻 灌溉", "top_k": 3})");
    EXPECT_EQ(search.status, 200u) << search.body;
    EXPECT_EQ(search.headers.count("x-search-degraded"), 0u);
    EXPECT_EQ(paper_status(service, kept), "completed");
    service.stop();
  }
}

}  // namespace
}  // namespace rag::test
