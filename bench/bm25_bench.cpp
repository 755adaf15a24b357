// Keyword index scaling: the same 5-term query, and the addition of one 50-chunk paper, on
// indexes of 10,000 and 1,000,000 entries. The query terms have 1,000 postings each at
// every size, so only the index size differs.
#include "stores/keyword/bm25_store.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// Must not exceed the entries of the smallest index: a chunk takes a term at most once, so with
// fewer chunks than postings the placing loop in index_of_size would never end.
constexpr int kQueryTermPostings = 1000;
constexpr int kChunksPerPaper = 50;
// Filler words are "w" plus digits, so none of these can occur in a text by chance and their
// posting counts stay exact.
const char* const kQueryTerms[] = {"qa", "qb", "qc", "qd", "qe"};

std::string word(std::size_t n) { return std::string("w").append(std::to_string(n)); }

// Builds the index on the first call for a size and hands out the same object afterwards. Both
// benchmarks share it, so papers added by BM_AddScaling stay in it for later callers.
rag::BM25Store& index_of_size(std::size_t entries) {
  static std::map<std::size_t, std::unique_ptr<rag::BM25Store>> built;
  auto& slot = built[entries];
  if (slot) return *slot;
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> vocabulary(0, 199999);
  std::vector<rag::BM25Chunk> chunks(entries);
  rag::ChunkPaperPairs map;
  map.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    auto& chunk = chunks[i];
    // Integer division puts 50 consecutive chunks in one paper while the chunk number runs on over
    // the whole index: i = 120 gives "p2:chunk_120", and the text before the colon, "p2", becomes
    // its paper id in the map.
    chunk.chunk_id =
        std::string("p").append(std::to_string(i / kChunksPerPaper)).append(":chunk_").append(std::to_string(i));
    for (int w = 0; w < 8; ++w) chunk.content.append(word(vocabulary(rng))).append(" ");
    map.emplace_back(chunk.chunk_id, chunk.chunk_id.substr(0, chunk.chunk_id.find(':')));
  }
  std::uniform_int_distribution<std::size_t> position(0, entries - 1);
  for (const char* term : kQueryTerms) {
    // n advances only when the drawn chunk lacked the term, so repeated draws cost a retry and
    // each term ends up in exactly 1,000 different chunks.
    for (int n = 0; n < kQueryTermPostings;) {
      auto& content = chunks[position(rng)].content;
      if (content.find(term) != std::string::npos) continue;
      content.append(term).append(" ");
      ++n;
    }
  }
  slot = std::make_unique<rag::BM25Store>(std::filesystem::temp_directory_path() / "bm25-bench-unused");
  slot->build(chunks, {}, map);
  return *slot;
}

void BM_QueryScaling(benchmark::State& state) {
  const auto& store = index_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.query("qa qb qc qd qe", 20));
}
BENCHMARK(BM_QueryScaling)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_AddScaling(benchmark::State& state) {
  auto& store = index_of_size(static_cast<std::size_t>(state.range(0)));
  const std::string content =
      "本文提出了一种基于注意力机制的中文分词方法，实验结果表明其F1值达到了97.5%。我们在北京大学和清华大学的"
      "语料上进行了对比实验，Transformer模型自2017年提出以来已成为NLP领域的主流架构。";
  int paper = 0;
  for (auto _ : state) {
    // Building the paper is kept out of the measured time, which covers add_chunks alone.
    state.PauseTiming();
    const std::string id = std::string("added").append(std::to_string(paper++));
    std::vector<rag::BM25Chunk> chunks;
    rag::ChunkPaperPairs map;
    for (int i = 0; i < kChunksPerPaper; ++i) {
      chunks.push_back(
          {std::string(id).append(":chunk_").append(std::to_string(i)), content + word(static_cast<std::size_t>(i))});
      map.emplace_back(chunks.back().chunk_id, id);
    }
    const boost::json::object meta{{id, {{"title", "深度学习综述"}, {"authors", "王明"}, {"year", 2021}}}};
    state.ResumeTiming();
    store.add_chunks(chunks, meta, map);
  }
}
// The fixed iteration count gives both sizes the same work, 200 papers of 50 chunks per
// repetition; a time-based count would let the faster size take in more papers.
BENCHMARK(BM_AddScaling)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
