// Local parsing of a corpus: parse_with_probe plus build_content_list over every file. The
// corpus is every PDF in RAG_BENCH_PDFS when that is set (such as the parse-quality corpus),
// else generated papers in RAG_BENCH_CORPUS, written there when missing.
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "support/paper_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> given_pdfs(const fs::path& dir) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".pdf") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no PDF in " + dir.string());
  return files;
}

// 15 English papers of 12 pages and 5 Chinese papers of 4 pages: 200 pages.
std::vector<std::string> corpus() {
  if (const char* pdfs = std::getenv("RAG_BENCH_PDFS")) return given_pdfs(pdfs);
  const char* dir_env = std::getenv("RAG_BENCH_CORPUS");
  if (!dir_env) throw std::runtime_error("RAG_BENCH_CORPUS is not set");
  fs::path dir(dir_env);
  fs::create_directories(dir);
  std::vector<std::string> files;
  auto add = [&](const std::string& name, const std::vector<rag::test::PdfPage>& pages) {
    fs::path path = dir / name;
    if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << rag::test::write_pdf(pages);
    files.push_back(path.string());
  };
  for (int i = 0; i < 15; ++i) add("en-" + std::to_string(i) + ".pdf", rag::test::english_two_column_paper(12));
  for (int i = 0; i < 5; ++i) add("cn-" + std::to_string(i) + ".pdf", rag::test::chinese_paper());
  return files;
}

void BM_parse_corpus(benchmark::State& state) {
  const std::vector<std::string> files = corpus();
  const rag::PdfInspectorParser parser;
  for (auto _ : state) {
    for (const std::string& file : files) {
      auto [probe, extract] = parser.parse_with_probe(file);
      benchmark::DoNotOptimize(extract.build_content_list());
    }
  }
}
BENCHMARK(BM_parse_corpus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
