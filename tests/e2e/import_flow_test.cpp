#include "support/child_process.hpp"
#include "support/http_test_client.hpp"
#include "support/local_models.hpp"
#include "support/paper_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>

namespace rag::test {
namespace {

namespace json = boost::json;

TEST(ImportFlow, UploadedChinesePaperBecomesSearchable) {
  LocalModelsProcess models({"--dimension", "8"});
  TempDir dir;
  dir.write("state/config/settings.json",
            R"({"rag_database": {"embedding": {"api_key": "k", "base_url": ")" + models.base_url() +
                R"(", "model": "m", "embedding_dim": 8}}})");
  const auto port = free_port();
  ChildProcess service(std::filesystem::path(RAG_BIN_DIR) / "rag-service", {},
                       {{"RAG_DATA_DIR", (dir.path() / "data/rag").string()},
                        {"PORT", std::to_string(port)},
                        {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
                       dir.path() / "service.log", dir.path());
  ASSERT_TRUE(wait_healthy(port, 20)) << read_file(dir.path() / "service.log");

  auto pages = chinese_paper();
  pages.resize(2);
  const auto upload = http_request(port, "POST", "/api/import/upload", multipart_file("论文.pdf", write_pdf(pages)),
                                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(upload.status, 200u) << upload.body;
  const std::string paper_id(json::parse(upload.body).at("paper_id").as_string());

  // The stream ends by itself once the import has settled.
  const auto progress = http_request(port, "GET", "/api/import/" + paper_id + "/progress");
  EXPECT_NE(progress.body.find("event: import_complete"), std::string::npos) << progress.body;
  EXPECT_NE(progress.body.find(R"("stage": "done")"), std::string::npos)
      << progress.body << read_file(dir.path() / "service.log");

  const auto chunks = http_request(port, "GET", "/api/internal/papers/" + paper_id + "/chunks");
  ASSERT_EQ(chunks.status, 200u) << chunks.body;
  EXPECT_NE(chunks.body.find(paper_id + ":chunk_0000"), std::string::npos) << chunks.body;

  const auto search = http_request(port, "POST", "/search", R"({"query": "实验结果", "top_k": 5})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(search.status, 200u) << search.body;
  EXPECT_NE(search.body.find(paper_id + ":chunk_"), std::string::npos) << search.body;

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(10), 0);
}

}  // namespace
}  // namespace rag::test
