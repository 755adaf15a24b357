#include "ingestion/chunker/token_counter.hpp"

#include "log_capture.hpp"
#include "rank_file.hpp"
#include "support/temp_dir.hpp"
#include "tokenizer_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rag {
namespace {

using TokenCounterTest = test::EstimateTokenizerTest;

TEST_F(TokenCounterTest, CharacterEstimateWorkedValues) {
  struct Case {
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"abcd", 1},
      {"    ", 1},
      {"Hello, world!", 3},
      {"中文", 1},
      {"中文字", 2},
      {"中文。", 1},
      {"中文字abcd", 3},
      {"。，、ひらがな", 1},           // full-width punctuation and kana count a quarter each
      {"\U00020000\U00020001\U00020002\U00020003", 1},  // outside the BMP: one code point each
      {std::string(1000, 'a'), 250},
  };
  for (const Case& c : cases) EXPECT_EQ(count_tokens(c.text), c.expected) << c.text;
  std::string ideographs;
  for (int i = 0; i < 1500; ++i) ideographs += "字";
  EXPECT_EQ(count_tokens(ideographs), 1000);
}

TEST_F(TokenCounterTest, WithoutTokenizerWarnsOnceAndHasNoEncoder) {
  test::LogCapture logs;
  EXPECT_EQ(count_tokens(""), 0);
  EXPECT_TRUE(logs.lines().empty());  // an empty text does not touch the tokenizer state
  for (int i = 0; i < 3; ++i) count_tokens("some text");
  EXPECT_EQ(get_encoder(), nullptr);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("warning ")) << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("RAG_TOKENIZER_RANKS"), std::string::npos);
  EXPECT_TRUE(logs.lines()[0].ends_with("token 计数使用字符估算")) << logs.lines()[0];
}

TEST_F(TokenCounterTest, MissingRankFileCountsAsNoTokenizer) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "absent.tiktoken").string();
  test::ScopedEnv ranks("RAG_TOKENIZER_RANKS", missing.c_str());
  EXPECT_EQ(get_encoder(), nullptr);
  EXPECT_EQ(count_tokens("abcd"), 1);
}

TEST_F(TokenCounterTest, RankFileGivesExactCounts) {
  test::TempDir dir;
  const std::string path = test::write_rank_file(dir, {"he", "ll", "hell", "hello", " w", "or", "ld"}).string();
  test::ScopedEnv ranks("RAG_TOKENIZER_RANKS", path.c_str());
  ASSERT_NE(get_encoder(), nullptr);
  EXPECT_EQ(count_tokens("hello world"), 4);  // "hello", " w", "or", "ld"
  EXPECT_EQ(count_tokens("中"), 3);            // three bytes, no merges
}

TEST_F(TokenCounterTest, BrokenRankFileThrowsAndIsRetried) {
  test::TempDir dir;
  const std::string broken = dir.write("broken.tiktoken", "not a rank line\n").string();
  {
    test::ScopedEnv ranks("RAG_TOKENIZER_RANKS", broken.c_str());
    EXPECT_THROW(count_tokens("abc"), std::runtime_error);
  }
  const std::string good = test::write_rank_file(dir, {}).string();
  test::ScopedEnv ranks("RAG_TOKENIZER_RANKS", good.c_str());
  EXPECT_NE(get_encoder(), nullptr);  // the failed load left the state open
  EXPECT_EQ(count_tokens("abc"), 3);
}

}  // namespace
}  // namespace rag
