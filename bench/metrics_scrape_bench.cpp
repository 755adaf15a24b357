// Scrape cost of GET /metrics on a library of N papers: the grouped paper count over the
// metadata database and the rendering of every family (with the series an active service
// has: error codes and stages) in the text format, as the handler does them. The databases
// are written below RAG_BENCH_METRICS_DIR.
#include "metrics/service_metrics.hpp"
#include "stores/metadata/sqlite_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

//! A metadata database of `papers` rows, a tenth of them failed and a twentieth trashed.
rag::SQLiteStore& library_of(std::int64_t papers) {
  static std::map<std::int64_t, std::unique_ptr<rag::SQLiteStore>> built;
  auto& slot = built[papers];
  if (slot) return *slot;
  const char* root = std::getenv("RAG_BENCH_METRICS_DIR");
  if (!root || !*root) throw std::runtime_error("RAG_BENCH_METRICS_DIR is not set");
  const fs::path dir = fs::path(root) / std::to_string(papers);
  fs::remove_all(dir);
  slot = std::make_unique<rag::SQLiteStore>(dir / "metadata.db");
  slot->initialize();
  slot->execute_write([&](rag::SqliteConnection& db) {
    for (std::int64_t i = 0; i < papers; ++i) {
      const std::string id = "p" + std::to_string(i);
      db.execute(
          "INSERT INTO papers (paper_id, file_path, file_hash, import_time, status, deleted_at) "
          "VALUES (?, ?, ?, '2026-01-01T00:00:00', ?, ?)",
          {id, "data/uploads/" + id + ".pdf", "h" + id, i % 10 == 0 ? "failed" : "completed",
           i % 20 == 1 ? rag::SqlValue("2026-02-01T00:00:00") : rag::SqlValue()});
    }
  });
  return *slot;
}

void BM_MetricsScrape(benchmark::State& state) {
  rag::SQLiteStore& store = library_of(state.range(0));
  rag::metrics::ServiceMetrics metrics;
  const auto imports = metrics.imports();
  for (const char* code : {"ocr_page_failed", "embedding_failed", "parse_local_unsupported"})
    imports.record_finished(rag::metrics::ImportOutcome::kFailed, std::string(code));
  for (const char* stage : {"parse", "clean", "chunk", "embed", "index"}) imports.record_stage(stage, 0.5);
  std::size_t bytes = 0;
  for (auto _ : state) {
    rag::metrics::ScrapeState scrape;
    rag::PaperCounts counts = store.count_papers();
    scrape.library.papers_by_status = std::move(counts.by_status);
    scrape.library.trashed_papers = counts.trashed;
    const std::string text = metrics.render(scrape);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
