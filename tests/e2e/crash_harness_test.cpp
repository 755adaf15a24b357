// The service killed (SIGKILL) at chosen places of an import — inside each stage, inside the
// keyword index's save, inside the vector store's write and its compaction — then started
// again: every time the library check finds the three stores in agreement, and a resume of the
// paper reaches "done" with the stores still agreeing.
#include "support/child_process.hpp"
#include "support/local_models.hpp"
#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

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

std::string paper_status(const RagServiceProcess& service, const std::string& paper_id) {
  const auto rows = sqlite_rows(service.data_dir() / "metadata.db",
                                "SELECT status FROM papers WHERE paper_id = '" + paper_id + "'");
  return rows.empty() ? "<no paper>" : rows[0][0];
}

//! `ragctl check` of the service's data directory: its exit code and what it printed.
std::pair<std::optional<int>, std::string> library_check(const RagServiceProcess& service) {
  const fs::path out = service.root() / "check.txt";
  ChildProcess check(fs::path(RAG_BIN_DIR) / "ragctl", {"check", "--data-dir", service.data_dir().string()}, {}, out);
  const auto code = check.wait_exit(60);
  return {code, read_file(out)};
}

//! Imports a file by path and follows it to its end.
std::string import_and_follow(const RagServiceProcess& service, const fs::path& pdf) {
  const auto answer = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
  if (answer.status != 200) throw std::runtime_error("import answered " + answer.body);
  const std::string id = paper_id_of(answer);
  service.follow_progress(id);
  return id;
}

fs::path write_paper(const RagServiceProcess& service, const std::string& name, const std::vector<PdfPage>& pages) {
  const fs::path path = service.root() / "incoming" / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << write_pdf(pages);
  return path;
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

}  // namespace
}  // namespace rag::test
