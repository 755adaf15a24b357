// The real service never asks the model services twice for the same answer: a reprocess of a
// paper read by OCR sends nothing unless a model changed (an embedding model's change is
// re-embedded from the stored texts first, after which the reprocess sends nothing), a repeated search embeds its query
// once, and an import killed after 10 of 30 OCR pages sends only the other 20 when resumed.
// (bench/run ocr_reprocess measures the time this saves.)
#include "support/library_session.hpp"
#include "support/local_models.hpp"
#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <ostream>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

//! Every page goes to the OCR channel.
constexpr const char* kOcrOnly = R"({"parser": {"local_enabled": false}})";

//! The settings of local_models_settings with the cloud OCR channel, then changed by `edit`.
std::string ocr_settings(const LocalModelsProcess& models, const std::function<void(json::object&)>& edit = {}) {
  json::object section = json::parse(local_models_settings(models, 8, true)).as_object();
  if (edit) edit(section);
  return json::serialize(section);
}

std::string start_import(const RagServiceProcess& service, const fs::path& pdf) {
  const auto answer = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
  if (answer.status != 200) throw std::runtime_error("import answered " + answer.body);
  return std::string(json::parse(answer.body).at("paper_id").as_string());
}

bool reaches_done(const RagServiceProcess& service, const std::string& paper_id) {
  return service.follow_progress(paper_id).find(R"("stage": "done")") != std::string::npos;
}

//! The paper's body chunks (a reprocess clears the title, and with it the summary chunk).
std::vector<SqlRow> stored_body_chunks(const RagServiceProcess& service, const std::string& paper_id) {
  return sqlite_rows(
      service.data_dir() / "vector_store/vectors.db",
      "SELECT id, document FROM chunks WHERE paper_id = '" + paper_id + "' AND chunk_type != 'summary' ORDER BY id");
}

//! OCR and embedding requests local-models saw since its counts were last cleared.
struct Requests {
  int ocr = 0;
  int embeddings = 0;
  bool operator==(const Requests&) const = default;
};

void PrintTo(const Requests& r, std::ostream* out) {
  *out << "{ocr " << r.ocr << ", embeddings " << r.embeddings << "}";
}

Requests requests_seen(LocalModelsProcess& models) {
  return {models.request_count("chat/completions"), models.request_count("embeddings")};
}

TEST(ModelCaches, ReprocessOfAnOcrPaperSendsOnlyWhatAChangedModelNeeds) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(ocr_settings(models), kOcrOnly);
  constexpr int kPages = 8;
  const fs::path pdf = write_paper(service, "ocr.pdf", english_two_column_paper(kPages));
  models.set_faults("[]");
  const std::string id = start_import(service, pdf);
  ASSERT_TRUE(reaches_done(service, id)) << service.log();
  const Requests first = requests_seen(models);
  ASSERT_EQ(first.ocr, kPages);
  ASSERT_GT(first.embeddings, 1) << "body chunks and the summary chunk";
  const auto chunks = stored_body_chunks(service, id);

  models.set_faults("[]");
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(service.request("POST", "/search", R"({"query": "layout aware parsing", "top_k": 3})").status, 200u);
  EXPECT_EQ(models.request_count("embeddings"), 1) << "a repeated query is embedded once";

  struct Case {
    const char* name;
    std::function<void(json::object&)> settings;
    const char* rag_json;
    bool reembed_first;  //!< the library's vectors are made again with the new embedding model first
    Requests expected;
  };
  const Case cases[] = {
      {"nothing changed", {}, kOcrOnly, false, {0, 0}},
      {"OCR model changed",
       [](json::object& s) { s["ocr"].as_object()["model"] = "ocr-2"; },
       kOcrOnly,
       false,
       {kPages, 0}},
      {"stores switched off",
       {},
       R"({"parser": {"local_enabled": false}, "cache": {"ocr_pages": false, "embeddings": false}})",
       false,
       {kPages, first.embeddings - 1}},
      {"embedding model changed",
       [](json::object& s) { s["embedding"].as_object()["model"] = "m2"; },
       kOcrOnly,
       true,
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(service.stop(), 0);
    service.reconfigure(ocr_settings(models, c.settings), c.rag_json);
    service.start();
    if (c.reembed_first) {
      models.set_faults("[]");
      const auto [code, output] = run_ragctl(service, against(service, {"reembed"}), 120);
      ASSERT_EQ(code, 0) << output << service.log();
      EXPECT_GT(models.request_count("embeddings"), 0) << "vectors of another model are not reused";
    }
    models.set_faults("[]");
    ASSERT_EQ(service.request("POST", "/api/import/" + id + "/reprocess").status, 200u);
    ASSERT_TRUE(reaches_done(service, id)) << service.log();
    EXPECT_EQ(requests_seen(models), c.expected);
    EXPECT_EQ(stored_body_chunks(service, id), chunks) << "the same chunks, stored or asked for";
  }
}

TEST(ModelCaches, KillAfterTenOfThirtyOcrPagesResumesWithTheOtherTwenty) {
  LocalModelsProcess models({"--dimension", "8"});
  // One page at a time, so that the kill after the tenth stored page leaves no page in flight.
  const std::string settings = ocr_settings(models, [](json::object& s) { s["ocr"].as_object()["concurrency"] = 1; });
  RagServiceProcess service(settings, kOcrOnly);
  const fs::path pdf = write_paper(service, "thirty.pdf", english_two_column_paper(30));
  ASSERT_EQ(service.stop(), 0);

  service.start({{"RAG_CRASH_POINT", "ocr_pages.stored@10"}});
  models.set_faults("[]");
  const std::string id = start_import(service, pdf);
  ASSERT_TRUE(service.wait_exit(120).has_value()) << "the import never stored ten pages\n" << service.log();
  EXPECT_EQ(models.request_count("chat/completions"), 10);
  EXPECT_EQ(sqlite_rows(service.data_dir() / "ocr_pages.db", "SELECT COUNT(*) FROM entries"),
            (std::vector<SqlRow>{{"10"}}));

  service.start();
  models.set_faults("[]");
  ASSERT_EQ(service.request("POST", "/api/import/" + id + "/resume").status, 200u);
  ASSERT_TRUE(reaches_done(service, id)) << service.log();
  EXPECT_EQ(models.request_count("chat/completions"), 20);
  EXPECT_EQ(
      sqlite_rows(service.data_dir() / "metadata.db", "SELECT total_pages FROM papers WHERE paper_id = '" + id + "'"),
      (std::vector<SqlRow>{{"30"}}));
}

}  // namespace
}  // namespace rag::test
