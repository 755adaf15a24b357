// Cleaning and chunking time against document size: a realistic paper-like Markdown of 1 MB and
// of 10 MB; bench/run reports time(10 MB) / (10 * time(1 MB)).
#include "ingestion/chunker/semantic_chunker.hpp"
#include "ingestion/cleaner/markdown_cleaner.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One page of a Chinese and English paper as a parser emits it: running header, OCR spaces,
// headings, a short-row table, a long-row table, a formula, an image and a page number.
std::string page_text(int page) {
  const std::string n = std::to_string(page);
  std::string text = "第 " + n + " 页 共 300 页\n";
  text += "## 第" + n + "节 实 验 结 果\n\n";
  text +=
      "本 文 提 出 的 方 法 在 多 个 数 据 集 上 取 得 了 较 好 的 效 果。作者简介：张三，教授。研究方向：自然语言处理。\n";
  text +=
      "Deep neural networks have achieved strong results on text classification (see Table " + n +
      "). We report accuracy, recall and F1 on five benchmarks; the baseline models are described in Section 2.\n\n";
  text += "| 模型 | 准确率 |\n| --- | --- |\n| A | 0.91 |\n| B | 0.93 |\n\n";
  text +=
      "| Model description with a long cell that keeps the row wide enough to stay a table | Score for the dataset |\n";
  text += "| Baseline transformer encoder with the standard pre-training objective and fine tuning | 0.874 |\n\n";
  text += "$$\nL = -\\sum_i y_i \\log p_i\n$$\n\n![fig](images/fig" + n + ".png)\n\n";
  text += "<table><tr><td>1994-2021 China Academic Journal Electronic Publishing House</td></tr></table>\n";
  text += "实验表明，该方法在中文长文本上同样有效。" + std::string(60, '=') + "\n" + n + "\n\n\n\n";
  return text;
}

std::string document(std::size_t bytes) {
  std::string text = "目录\n";
  for (int i = 1; i <= 12; ++i) text += "第" + std::to_string(i) + "章 标题\n";
  for (int page = 0; text.size() < bytes; ++page) text += page_text(page);
  return text;
}

boost::json::object content_list(std::size_t bytes) {
  boost::json::array blocks;
  std::size_t size = 0;
  for (int page = 0; size < bytes; ++page) {
    const std::string text = page_text(page);
    size += text.size();
    blocks.push_back(boost::json::object{{"type", "text"}, {"text", text}, {"page_idx", page}});
  }
  return {{"content_list", std::move(blocks)}};
}

void BM_Clean(benchmark::State& state) {
  const std::string text = document(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(rag::clean_mineru_output(text));
}

void BM_Chunk(benchmark::State& state) {
  const boost::json::object metadata = content_list(static_cast<std::size_t>(state.range(0)) << 20);
  rag::ChunkerConfig config;
  config.max_chunk_tokens = 500;
  config.min_chunk_tokens = 100;
  config.overlap_ratio = 0.1;
  config.merge_max_factor = 1.3;
  const rag::SemanticChunker chunker(config);
  for (auto _ : state) benchmark::DoNotOptimize(chunker.chunk("paper", "paper.pdf", &metadata));
}

}  // namespace

BENCHMARK(BM_Clean)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chunk)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
