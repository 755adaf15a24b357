#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace rag::test {
namespace {

namespace json = boost::json;

TEST(ImportFlow, UploadedChinesePaperBecomesSearchable) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));

  auto pages = chinese_paper();
  pages.resize(2);
  const std::string paper_id = service.upload("论文.pdf", write_pdf(pages));

  // The stream ends by itself once the import has settled.
  const std::string progress = service.follow_progress(paper_id);
  EXPECT_NE(progress.find("event: import_complete"), std::string::npos) << progress;
  EXPECT_NE(progress.find(R"("stage": "done")"), std::string::npos) << progress << service.log();

  const auto chunks = service.request("GET", "/api/internal/papers/" + paper_id + "/chunks");
  ASSERT_EQ(chunks.status, 200u) << chunks.body;
  EXPECT_NE(chunks.body.find(paper_id + ":chunk_0000"), std::string::npos) << chunks.body;

  const auto search = service.request("POST", "/search", R"({"query": "实验结果", "top_k": 5})");
  ASSERT_EQ(search.status, 200u) << search.body;
  EXPECT_NE(search.body.find(paper_id + ":chunk_"), std::string::npos) << search.body;

  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace rag::test
