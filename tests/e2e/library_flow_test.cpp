// End-to-end with the real binaries: a library of three imported papers is searched in Chinese
// and English, scoped to one paper, trashed and deleted for good; an attachment is extracted;
// ragctl search prints the results of a running service and reports the failures it meets.
#include "support/paper_fixtures.hpp"
#include "support/saved_keywords.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

//! Uploads the paper and follows its progress stream until the import is done.
std::string import_paper(const RagServiceProcess& service, const std::string& name, const std::vector<PdfPage>& pages) {
  std::string paper_id = service.upload(name, write_pdf(pages));
  const std::string progress = service.follow_progress(paper_id);
  EXPECT_NE(progress.find(R"("stage": "done")"), std::string::npos) << name << "\n" << progress << service.log();
  return paper_id;
}

//! The paper ids of a POST /search answer, best first.
std::vector<std::string> search_papers(const RagServiceProcess& service, const std::string& query,
                                       const json::array& scope = {}) {
  json::object body{{"query", query}, {"top_k", 5}};
  if (!scope.empty()) body["paper_ids"] = scope;
  const auto answer = service.request("POST", "/search", json::serialize(body));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  const json::value parsed = json::parse(answer.body);
  std::vector<std::string> papers;
  for (const auto& result : parsed.at("results").as_array()) papers.emplace_back(result.at("paper_id").as_string());
  return papers;
}

//! Rows of the table that belong to the paper.
std::string count_rows(const fs::path& db_path, const std::string& table, const std::string& paper_id) {
  return sqlite_rows(db_path, "SELECT COUNT(*) FROM " + table + " WHERE paper_id = '" + paper_id + "'").at(0).at(0);
}

std::ptrdiff_t count_files(const fs::path& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

struct CommandRun {
  std::optional<int> exit_code;
  std::string output;  // standard output and standard error
};

CommandRun run_ragctl(const std::vector<std::string>& args) {
  TempDir dir;
  ChildProcess ragctl(fs::path(RAG_BIN_DIR) / "ragctl", args, {}, dir.path() / "out.txt");
  CommandRun run;
  run.exit_code = ragctl.wait_exit(60);
  run.output = read_file(dir.path() / "out.txt");
  return run;
}

TEST(LibraryFlow, ImportSearchTrashAndDeleteForGood) {
  LocalModelsProcess models({"--dimension", "256"});
  RagServiceProcess service(local_models_settings(models, 256, false));

  const std::string layout = import_paper(service, "版面分析.pdf", chinese_paper());
  const std::string english = import_paper(service, "columns.pdf", english_two_column_paper(2));
  const std::string irrigation = import_paper(service, "灌溉.pdf", chinese_irrigation_paper());

  // The paper that holds the words comes first, in either language.
  EXPECT_EQ(search_papers(service, "版面分析").at(0), layout);
  EXPECT_EQ(search_papers(service, "水稻灌溉").at(0), irrigation);
  EXPECT_EQ(search_papers(service, "column order matters").at(0), english);

  // A scope keeps every result inside it, even when the words are elsewhere.
  const auto scoped = search_papers(service, "水稻灌溉", json::array{english});
  ASSERT_FALSE(scoped.empty());
  for (const auto& paper : scoped) EXPECT_EQ(paper, english);

  // In the trash the paper is out of the listing but still found.
  ASSERT_EQ(service.request("DELETE", "/api/papers/" + irrigation).status, 200u);
  EXPECT_EQ(service.request("GET", "/api/papers").body.find(irrigation), std::string::npos);
  EXPECT_NE(service.request("GET", "/api/papers/trash").body.find(irrigation), std::string::npos);
  EXPECT_EQ(search_papers(service, "水稻灌溉").at(0), irrigation);

  // Deleted for good: gone from the vectors, the keyword index and the metadata, file kept.
  const auto record = service.request("GET", "/api/papers/" + irrigation);
  ASSERT_EQ(record.status, 200u);
  const fs::path stored = service.root() / std::string(json::parse(record.body).at("file_path").as_string());
  const fs::path vectors_db = service.data_dir() / "vector_store/vectors.db";
  const fs::path metadata_db = service.data_dir() / "metadata.db";
  ASSERT_NE(count_rows(vectors_db, "chunks", irrigation), "0");
  ASSERT_FALSE(saved_keyword_chunks(service.data_dir(), irrigation).empty());

  const auto deleted = service.request("DELETE", "/api/papers/" + irrigation + "/permanent");
  ASSERT_EQ(deleted.status, 200u) << deleted.body << service.log();
  EXPECT_EQ(json::parse(deleted.body), json::parse(R"({"status": "ok", "paper_id": ")" + irrigation + "\"}"));
  EXPECT_EQ(count_rows(vectors_db, "chunks", irrigation), "0");
  EXPECT_TRUE(saved_keyword_chunks(service.data_dir(), irrigation).empty());
  EXPECT_EQ(count_rows(metadata_db, "papers", irrigation), "0");
  EXPECT_EQ(count_rows(metadata_db, "import_progress", irrigation), "0");
  EXPECT_NE(count_rows(metadata_db, "import_logs", irrigation), "0");
  EXPECT_TRUE(fs::is_regular_file(stored)) << stored;
  EXPECT_EQ(service.request("GET", "/api/papers/" + irrigation).status, 404u);
  EXPECT_EQ(service.request("GET", "/api/papers/trash").body, "[]");
  for (const auto& paper : search_papers(service, "水稻灌溉")) EXPECT_NE(paper, irrigation);
  EXPECT_EQ(search_papers(service, "版面分析").at(0), layout);

  // An attachment's text is extracted without adding anything to the library.
  const auto uploads_before = count_files(service.root() / "data/uploads");
  const auto extracted = http_request(service.port(), "POST", "/api/internal/extract-text",
                                      multipart_file("附件.pdf", write_pdf(english_two_column_paper(3))),
                                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(extracted.status, 200u) << extracted.body;
  const json::object extraction = json::parse(extracted.body).as_object();
  EXPECT_EQ(extraction.at("backend").as_string(), "pdfinspector");
  EXPECT_EQ(extraction.at("page_count").as_int64(), 3);
  EXPECT_NE(extraction.at("markdown").as_string().find("Layout Aware Parsing of Scholarly Papers"), std::string::npos)
      << extracted.body;
  EXPECT_EQ(count_files(service.root() / "data/uploads"), uploads_before);
  EXPECT_EQ(json::parse(service.request("GET", "/api/papers").body).as_array().size(), 2u);

  // ragctl search names the paper and, once the library knows it, its title.
  ASSERT_EQ(service.request("PATCH", "/api/papers/" + layout, R"({"title": "基于版面分析的论文解析方法"})").status,
            200u);
  const std::string server = "http://127.0.0.1:" + std::to_string(service.port());
  const auto found = run_ragctl({"search", "版面分析", "--top-k", "3", "--server", server});
  EXPECT_EQ(found.exit_code, 0) << found.output;
  EXPECT_NE(found.output.find("[1] paper " + layout + " 《基于版面分析的论文解析方法》\n    page "), std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find(" | score 0."), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("…\n"), std::string::npos) << found.output;  // long texts are cut
  EXPECT_EQ(found.output.find("[4]"), std::string::npos) << found.output;

  const auto in_scope = run_ragctl({"search", "版面", "分析", "--paper", english, "--server", server});
  EXPECT_EQ(in_scope.exit_code, 0) << in_scope.output;
  EXPECT_NE(in_scope.output.find("[1] paper " + english + "\n"), std::string::npos) << in_scope.output;
  EXPECT_EQ(in_scope.output.find(layout), std::string::npos) << in_scope.output;

  EXPECT_EQ(service.stop(), 0);
}

TEST(LibraryFlow, RagctlSearchReportsWhatItCannotDo) {
  const auto help = run_ragctl({"search", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: ragctl search QUERY"), std::string::npos) << help.output;
  EXPECT_NE(run_ragctl({"--help"}).output.find("  search "), std::string::npos);
  EXPECT_EQ(run_ragctl({"search"}).exit_code, 2);
  EXPECT_EQ(run_ragctl({"search", "x", "--top-k", "0"}).exit_code, 2);

  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
  const auto unreachable = run_ragctl({"search", "版面分析", "--server", nobody});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_NE(unreachable.output.find("无法连接服务 127.0.0.1:"), std::string::npos) << unreachable.output;

  // A server that is not the service answers the search with an error.
  LocalModelsProcess models;
  const auto refused = run_ragctl({"search", "版面分析", "--server", "127.0.0.1:" + std::to_string(models.port())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("ragctl search: 检索失败 (HTTP 4"), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace rag::test
