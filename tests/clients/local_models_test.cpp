/*
 * Sends real requests to the shared local model server and checks that its answers are meaningful:
 * embeddings whose closeness follows shared words, and a scanned page whose text is read. Each
 * test clears the server's faults before it sends anything, since the server is shared and may
 * still hold faults set by another test.
 */
#include "support/local_models.hpp"
#include "clients/embedding_client.hpp"
#include "clients/ocr_client.hpp"
#include "support/loop_runner.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace rag {
namespace {

using test::run_on_loop;
using test::shared_local_models;

// A plain dot product with no division by the norms, so it is the cosine only for vectors of
// length 1. The loop runs over a's length, so b must be at least as long.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// Texts that share words lie nearer each other than unrelated texts, in Chinese and English.
TEST(LocalModels, EmbeddingsOfTextsSharingWordsAreNear) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  clients::EmbeddingClient client({.api_key = "k",
                                   .base_url = server.base_url(),
                                   .model = "local",
                                   .batch_size = 8,
                                   .max_concurrency = 1,
                                   .max_retries = 1,
                                   .base_backoff = 0.0,
                                   .timeout = 10.0});
  const auto v = run_on_loop(client.embed({"深度学习模型的训练方法", "深度学习模型的评估", "今天天气晴朗适合散步",
                                           "graphene electronic properties", "electronic properties of graphene sheets",
                                           "medieval castle architecture"}));
  // A vector times itself gives its squared length, so this checks the unit length that cosine()
  // relies on.
  EXPECT_NEAR(cosine(v[0], v[0]), 1.0, 1e-9);
  // The margin of 0.2 keeps a near tie from passing.
  EXPECT_GT(cosine(v[0], v[1]), cosine(v[0], v[2]) + 0.2);
  EXPECT_GT(cosine(v[3], v[4]), cosine(v[3], v[5]) + 0.2);
}

TEST(LocalModels, ScannedPageIsRecognised) {
  auto& server = shared_local_models();
  // Recognition needs an installed engine, so a machine without it skips the test instead of
  // failing.
  if (!server.ocr_engine_available()) {
    GTEST_SKIP() << "Tesseract with the chi_sim and eng data is not installed (./dev test installs it)";
  }
  server.set_faults("[]");
  clients::DeepSeekOcrClient client({.api_keys = {"k"}, .base_url = server.base_url()});
  const auto document = run_on_loop(client.parse_pdf(std::string(RAG_TEST_FIXTURES) + "/clients/scanned_page.pdf"));
  EXPECT_NE(document.markdown.find("Graphene"), std::string::npos) << document.markdown;
}

}  // namespace
}  // namespace rag
