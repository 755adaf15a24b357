// Inputs that would make a re-scanning chunker super-linear; each must finish.
#include "ingestion/chunker/semantic_chunker.hpp"

#include "ingestion/chunker/text_splitter.hpp"
#include "tokenizer_fixture.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

constexpr std::size_t kFiveMegabytes = 5 * 1024 * 1024;

class ChunkerScaling : public test::EstimateTokenizerTest {
 protected:
  // Wraps the text as the only block of a content list. The minimum follows the budget, so 500
  // gives 100 and 0 gives 0.
  static std::vector<Chunk> chunk_page(const std::string& page_text, int budget) {
    ChunkerConfig config;
    config.max_chunk_tokens = budget;
    config.min_chunk_tokens = budget / 5;
    config.overlap_ratio = 0.1;
    config.merge_max_factor = 1.3;
    boost::json::object meta{
        {"content_list", boost::json::array{boost::json::object{{"type", "text"}, {"text", page_text}}}}};
    return SemanticChunker(config).chunk("x", "big.pdf", &meta);
  }
};

// Appends whole units, so a multi-byte character is never cut and the result may pass the target
// by less than one unit. The unit must not be empty, or the loop would not end.
std::string fill(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

TEST_F(ChunkerScaling, FiveMegabyteSingleLine) {
  const std::string line = fill("Deep learning 深度学习 models, see Table 3. ", kFiveMegabytes);
  EXPECT_GT(chunk_page(line, 500).size(), 1000u);
  // A budget of 0 turns splitting off: the whole line stays in one chunk.
  EXPECT_EQ(chunk_page(line, 0).size(), 1u);
  EXPECT_GT(chunk_by_paragraphs(line, "").at(0).token_count, 0);
}

TEST_F(ChunkerScaling, FiveMegabytesOfOneCharacter) {
  for (const std::string unit : {"a", "中", "。", "|", "$", "\n", " "}) {
    const std::vector<Chunk> chunks = chunk_page(fill(unit, kFiveMegabytes), 500);
    // Pages of nothing but whitespace must give no chunks at all, not empty ones.
    const bool blank = unit == "\n" || unit == " ";
    EXPECT_EQ(chunks.empty(), blank) << unit;
  }
}

TEST_F(ChunkerScaling, HundredThousandShortLines) {
  std::string page;
  boost::json::array blocks;
  for (int i = 0; i < 100'000; ++i) {
    // Every fiftieth line is a heading, which makes 2,000 sections, and every third line is
    // followed by a blank one.
    const std::string line = (i % 50 == 0 ? "## Section " : "line ") + std::to_string(i);
    page += line + (i % 3 == 0 ? "\n\n" : "\n");
    // Forty lines to a page, so the same lines are also chunked as 2,500 pages of separate blocks.
    blocks.push_back(boost::json::object{{"type", "text"}, {"text", line}, {"page_idx", i / 40}});
  }
  EXPECT_FALSE(chunk_page(page, 300).empty());
  EXPECT_FALSE(chunk_page(page, 0).empty());
  ChunkerConfig config;
  config.max_chunk_tokens = 300;
  config.min_chunk_tokens = 50;
  const boost::json::object meta{{"content_list", std::move(blocks)}};
  EXPECT_FALSE(SemanticChunker(config).chunk("x", "", &meta).empty());
}

TEST_F(ChunkerScaling, FiftyThousandRowTable) {
  std::string table;
  for (int i = 0; i < 50'000; ++i) table += "| row " + std::to_string(i) + " | value |\n";
  // A table is kept whole even when it is far over the budget.
  EXPECT_EQ(chunk_page(table, 500).size(), 1u);
}

}  // namespace
}  // namespace rag
