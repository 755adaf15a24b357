/*
 * Checks byte-pair encoding against small rank files written for each test, and the decoding of
 * tokens whose bytes are not complete UTF-8. Encoding is tested with exact token lists and a round
 * trip, decoding with sequences cut at either end.
 */
#include "ingestion/chunker/bpe_encoder.hpp"

#include "rank_file.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

// For ASCII only: where char is signed, bytes from 0x80 up would become negative numbers.
std::vector<int> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(BpeEncoder, MergesLowestRankFirstAndLeftmostOnTies) {
  test::TempDir dir;
  // ranks: he 256, ll 257, hell 258, hello 259, " w" 260, or 261, ld 262, aa 263
  const BpeEncoder encoder =
      BpeEncoder::load(test::write_rank_file(dir, {"he", "ll", "hell", "hello", " w", "or", "ld", "aa"}));
  struct Case {
    std::string text;
    std::vector<int> tokens;
  };
  // In "hello", "he" (256) merges first, then "ll" (257), then "hell" (258) and "hello" (259).
  // "aaa" pairs from the left, leaving the last byte alone.
  const Case cases[] = {
      {"hello", {259}},    {"hellx", {258, 'x'}},           {"hello world", {259, 260, 261, 262}}, {"aaaa", {263, 263}},
      {"aaa", {263, 'a'}}, {"it's", {'i', 't', '\'', 's'}}, {"12345", bytes_of("12345")},          {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder.encode(c.text), c.tokens) << c.text;
    EXPECT_EQ(encoder.decode(encoder.encode(c.text)), c.text);
  }
}

TEST(BpeEncoder, DecodesCutCharactersAsReplacement) {
  test::TempDir dir;
  // With no merges each byte is its own token, so this character gives three.
  const BpeEncoder encoder = BpeEncoder::load(test::write_rank_file(dir, {}));
  const std::vector<int> tokens = encoder.encode("中");
  ASSERT_EQ(tokens.size(), 3u);
  // A cut prefix becomes one replacement character, while leftover continuation bytes become one
  // each.
  EXPECT_EQ(encoder.decode(std::span(tokens).first(2)), "\uFFFD");
  EXPECT_EQ(encoder.decode(std::span(tokens).last(2)), "\uFFFD\uFFFD");
  EXPECT_EQ(encoder.decode(tokens), "中");
  EXPECT_THROW(encoder.decode(std::vector<int>{100000}), std::out_of_range);
}

TEST(BpeEncoder, LossyDecodingFollowsMaximalSubparts) {
  // The literal is split because "b" is a hex digit and would otherwise extend the \xb8 escape.
  EXPECT_EQ(decode_utf8_lossy("a\xe4\xb8"
                              "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: each byte
  EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98"), "\uFFFD");
  EXPECT_EQ(utf8_lossy_starts("a中\xe4\xb8"), (std::vector<std::size_t>{0, 1, 4}));
}

TEST(BpeEncoder, RejectsMalformedRankFiles) {
  test::TempDir dir;
  EXPECT_THROW(BpeEncoder::load(dir.path() / "missing"), std::runtime_error);
  EXPECT_THROW(BpeEncoder::load(dir.write("a", "YQ== x\n")), std::runtime_error);
  EXPECT_THROW(BpeEncoder::load(dir.write("b", "!!!! 1\n")), std::runtime_error);
  EXPECT_THROW(BpeEncoder::load(dir.write("c", "\n")), std::runtime_error);
}

}  // namespace
}  // namespace rag
