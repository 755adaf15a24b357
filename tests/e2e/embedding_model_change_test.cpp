// A library built with one embedding model, started with another (8 → 4 dimensions): the start
// logs the disagreement naming both models, searches answer with a detail that names it (or from
// the keywords alone, marked degraded, when allowed), imports and reprocesses are refused before
// anything is removed, and `ragctl reembed` makes every vector again from the stored texts, after
// which searches and imports work with the new model; changing back asks the old model nothing.
#include "support/library_session.hpp"
#include "support/local_models.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace rag::test {
namespace {

namespace json = boost::json;

std::string settings_for(const LocalModelsProcess& models, int dimension, const char* model) {
  json::object section = json::parse(local_models_settings(models, dimension, false)).as_object();
  section["embedding"].as_object()["model"] = model;
  return json::serialize(section);
}

std::vector<SqlRow> stored_chunks(const RagServiceProcess& service) {
  return sqlite_rows(service.data_dir() / "vector_store/vectors.db", "SELECT id, document FROM chunks ORDER BY id");
}

std::vector<SqlRow> stored_space(const RagServiceProcess& service) {
  return sqlite_rows(service.data_dir() / "vector_store/vectors.db",
                     "SELECT key, value FROM meta WHERE key IN ('dim', 'model') ORDER BY key");
}

HttpResult search(const RagServiceProcess& service) {
  return service.request("POST", "/search", R"({"query": "水稻 灌溉 用水", "top_k": 3})");
}

TEST(EmbeddingModelChange, IsNamedRefusedAndReembeddedFromTheStoredTexts) {
  LocalModelsProcess wide({"--dimension", "8"});
  LocalModelsProcess narrow({"--dimension", "4"});
  RagServiceProcess service(settings_for(wide, 8, "m"));
  const std::string id = import_and_follow(service, write_paper(service, "irrigation.pdf", chinese_irrigation_paper()));
  ASSERT_EQ(paper_status(service, id), "completed");
  const auto chunks = stored_chunks(service);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(stored_space(service), (std::vector<SqlRow>{{"dim", "8"}, {"model", "m"}}));
  ASSERT_EQ(service.stop(), 0);

  const std::string changed = settings_for(narrow, 4, "m-small");
  service.reconfigure(changed);
  service.start();
  const std::string log = service.wait_for_log("m-small(维度 4)");
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("m(维度 8)"), std::string::npos) << log;

  const HttpResult refused_search = search(service);
  EXPECT_EQ(refused_search.status, 503u);
  EXPECT_NE(refused_search.body.find("ragctl reembed"), std::string::npos) << refused_search.body;
  const HttpResult reprocess = service.request("POST", "/api/import/" + id + "/reprocess");
  EXPECT_EQ(reprocess.status, 409u) << reprocess.body;
  EXPECT_NE(reprocess.body.find("m-small"), std::string::npos) << reprocess.body;
  const auto fresh_pdf = write_paper(service, "fresh.pdf", chinese_paper());
  EXPECT_THROW(import_and_follow(service, fresh_pdf), std::runtime_error);
  EXPECT_EQ(stored_chunks(service), chunks) << "nothing removed";
  EXPECT_EQ(paper_status(service, id), "completed");
  ASSERT_EQ(service.stop(), 0);

  service.reconfigure(changed, R"({"retrieval": {"keyword_fallback": true}})");
  service.start();
  const HttpResult degraded = search(service);
  EXPECT_EQ(degraded.status, 200u) << degraded.body;
  EXPECT_EQ(degraded.headers.count("x-search-degraded"), 1u);
  EXPECT_NE(degraded.body.find(id), std::string::npos) << "answered from the keywords";

  narrow.set_faults("[]");
  const auto [code, output] = run_ragctl(service, against(service, {"reembed"}), 120);
  ASSERT_EQ(code, 0) << output << service.log();
  EXPECT_GT(narrow.request_count("embeddings"), 0);
  EXPECT_EQ(stored_space(service), (std::vector<SqlRow>{{"dim", "4"}, {"model", "m-small"}}));
  EXPECT_EQ(stored_chunks(service), chunks) << "the same chunks, with new vectors";
  const HttpResult answered = search(service);
  EXPECT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(answered.headers.count("x-search-degraded"), 0u);
  const auto [check_code, report] = library_check(service);
  EXPECT_EQ(check_code, 0) << report;
  ASSERT_EQ(service.stop(), 0);

  // Back to the first model: the embedding store still holds its vectors of every text.
  service.reconfigure(settings_for(wide, 8, "m"));
  service.start();
  wide.set_faults("[]");
  const auto [back_code, back_output] = run_ragctl(service, against(service, {"reembed"}), 120);
  ASSERT_EQ(back_code, 0) << back_output << service.log();
  EXPECT_EQ(wide.request_count("embeddings"), 0);
  EXPECT_EQ(stored_space(service), (std::vector<SqlRow>{{"dim", "8"}, {"model", "m"}}));
  const std::string fresh = import_and_follow(service, fresh_pdf);
  EXPECT_EQ(paper_status(service, fresh), "completed");
}

}  // namespace
}  // namespace rag::test
