// Segmenter throughput on a corpus of JSON lines with a "text" field (RAG_SEGMENT_CORPUS),
// reported as tokens per second; bench/run sets the same corpus for the reference peer.
#include "base/py_json.hpp"
#include "engines/segmenter/segmenter.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> corpus_texts() {
  const char* path = std::getenv("RAG_SEGMENT_CORPUS");
  if (!path) throw std::runtime_error("RAG_SEGMENT_CORPUS is not set");
  std::ifstream in(path);
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) texts.emplace_back(rag::pyjson::loads(line).as_object().at("text").as_string());
  return texts;
}

void BM_SegmentCorpus(benchmark::State& state) {
  const std::vector<std::string> texts = corpus_texts();
  const auto& segmenter = rag::segmenter::Segmenter::shared();
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& text : texts) segmenter.cut(text, [&](std::string_view) { ++tokens; });
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
