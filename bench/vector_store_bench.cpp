// Query cost of the vector store over 200,000 chunks of dimension 1024 (4,000 papers of 50
// chunks): one top-20 query over every chunk, and one scoped to 50 papers. The store is built
// once in RAG_BENCH_VECTOR_DIR (reused when already there), which also receives the query
// vector as raw float32 (query.f32) so a peer can search the same matrix.
#include "stores/vectors/vector_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

constexpr int kPapers = 4000;
constexpr int kChunksPerPaper = 50;
constexpr std::size_t kDim = 1024;
constexpr int kScopePapers = 50;

std::string paper_name(int paper) { return "paper" + std::to_string(paper); }

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(kDim);
  for (float& value : vector) value = normal(rng);
  return vector;
}

struct BenchStore {
  std::filesystem::path dir;
  std::unique_ptr<rag::VectorStore> store;
  std::vector<float> query;
  std::vector<std::string> scope;

  BenchStore() {
    const char* from_env = std::getenv("RAG_BENCH_VECTOR_DIR");
    if (!from_env || !*from_env) throw std::runtime_error("RAG_BENCH_VECTOR_DIR is not set");
    dir = from_env;
    store = std::make_unique<rag::VectorStore>(dir);
    std::mt19937 rng(42);
    if (store->count() != kPapers * kChunksPerPaper) {
      for (int paper = 0; paper < kPapers; ++paper) {
        std::vector<rag::UpsertChunk> batch;
        for (int i = 0; i < kChunksPerPaper; ++i) {
          rag::UpsertChunk chunk;
          chunk.chunk_id = paper_name(paper) + ":chunk_" + std::to_string(i);
          chunk.content = "chunk text " + std::to_string(i);
          chunk.embedding = random_vector(rng);
          chunk.metadata = {{"paper_id", paper_name(paper)}, {"chunk_index", i}};
          batch.push_back(std::move(chunk));
        }
        store->upsert(batch);
      }
    }
    query = random_vector(rng);
    std::ofstream(dir / "query.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(kDim * sizeof(float)));
    for (int paper = 0; paper < kPapers; paper += kPapers / kScopePapers) scope.push_back(paper_name(paper));
  }
};

BenchStore& bench_store() {
  static BenchStore instance;
  return instance;
}

void BM_VectorQueryTop20(benchmark::State& state) {
  BenchStore& bench = bench_store();
  for (auto _ : state) benchmark::DoNotOptimize(bench.store->query(bench.query, 20));
}
BENCHMARK(BM_VectorQueryTop20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VectorScopedQueryTop20(benchmark::State& state) {
  BenchStore& bench = bench_store();
  for (auto _ : state) benchmark::DoNotOptimize(bench.store->query(bench.query, 20, bench.scope));
}
BENCHMARK(BM_VectorScopedQueryTop20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
