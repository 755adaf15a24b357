// The reprocess of a 20-page paper read by OCR, on the real service against local-models
// answering at a hosted service's pace (0.3 s an OCR page, 0.1 s an embedding request): with the
// stores of model answers (argument 1) and with them switched off (argument 0). The counters
// say how many requests one reprocess sent.
#include "support/local_models.hpp"
#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace rag::test;
namespace json = boost::json;

constexpr const char* kHostedPace =
    R"([{"endpoint": "chat/completions", "delay": 0.3}, {"endpoint": "embeddings", "delay": 0.1}])";

std::string stage_of(const RagServiceProcess& service, const std::string& paper_id) {
  const auto rows = sqlite_rows(service.data_dir() / "metadata.db",
                                "SELECT stage FROM import_progress WHERE paper_id = '" + paper_id + "'");
  return rows.empty() ? "" : rows[0][0];
}

//! Polls the progress record until the run ends; throws unless it reached "done".
void wait_until_finished(const RagServiceProcess& service, const std::string& paper_id) {
  for (int i = 0; i < 6000; ++i) {
    const std::string stage = stage_of(service, paper_id);
    if (stage == "done") return;
    if (stage == "failed") throw std::runtime_error("the run failed:\n" + service.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the run did not end");
}

void BM_ReprocessOcrPaper(benchmark::State& state) {
  const bool stores = state.range(0) != 0;
  LocalModelsProcess models({"--dimension", "8"});
  json::object settings = json::parse(local_models_settings(models, 8, true)).as_object();
  const json::object rag{{"parser", {{"local_enabled", false}}},
                         {"cache", {{"ocr_pages", stores}, {"embeddings", stores}}}};
  RagServiceProcess service(json::serialize(settings), json::serialize(rag));
  const auto pdf = service.root() / "paper.pdf";
  std::ofstream(pdf, std::ios::binary) << write_pdf(english_two_column_paper(20));
  const auto started = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
  const std::string id(json::parse(started.body).at("paper_id").as_string());
  wait_until_finished(service, id);

  for (auto _ : state) {
    state.PauseTiming();
    models.set_faults(kHostedPace);
    state.ResumeTiming();
    if (service.request("POST", "/api/import/" + id + "/reprocess").status != 200)
      throw std::runtime_error("reprocess refused");
    wait_until_finished(service, id);
  }
  state.counters["ocr_requests"] = models.request_count("chat/completions");
  state.counters["embedding_requests"] = models.request_count("embeddings");
}
BENCHMARK(BM_ReprocessOcrPaper)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
