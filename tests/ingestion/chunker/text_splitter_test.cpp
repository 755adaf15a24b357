/*
 * Pins how oversized text is cut into overlapping windows and how markdown is cut into paragraphs.
 * Most tests run without a tokenizer, where a budget in tokens becomes a window of one and a half
 * characters per token; one test installs a rank file and checks cuts on real token boundaries.
 * The returned chunks are reduced to content and character range, so that whole results can be
 * compared at once, while ids, hashes and counts are checked separately.
 */
#include "ingestion/chunker/text_splitter.hpp"

#include "base/digest.hpp"
#include "rank_file.hpp"
#include "tokenizer_fixture.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

// The range describes the window in the source text and the content is what remains after
// trimming, so end - start can exceed the content's length.
struct Span {
  std::string content;
  int start;
  int end;
  bool operator==(const Span&) const = default;
};

// Lets a failed comparison print the spans readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.content << ", " << s.start << ", " << s.end << "}";
}

// Reads the first anchor through at(0), so a piece without an anchor raises an exception instead
// of reading out of bounds.
std::vector<Span> spans(const std::vector<Chunk>& pieces) {
  std::vector<Span> out;
  out.reserve(pieces.size());
  for (const Chunk& c : pieces) out.push_back({c.content, c.anchors.at(0).char_start, c.anchors.at(0).char_end});
  return out;
}

std::string times(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

using TextSplitterTest = test::EstimateTokenizerTest;

// A budget of 100 gives windows of 150 characters and an overlap of 10 gives 15, so 400 letters
// are cut at 0, 135 and 270. The limit is in characters: those letters estimate to just 100
// tokens, yet they are split.
TEST_F(TextSplitterTest, EstimatePathWindowsAndSentenceEnds) {
  struct Case {
    const char* what;
    std::string text;
    int max_tokens;
    int overlap;
    std::vector<Span> expected;
  };
  // The full stop has index 150, the first character beyond the window. The cut may reach past it,
  // so the first piece ends at 151.
  const std::string after_window = times('a', 150) + "." + times('b', 100);
  const Case cases[] = {
      {"no sentence ends: cut at max_chars, overlap 15",
       times('a', 400),
       100,
       10,
       {{times('a', 150), 0, 150}, {times('a', 150), 135, 285}, {times('a', 130), 270, 400}}},
      {"sentence end right after the window",
       after_window,
       100,
       0,
       {{times('a', 150) + ".", 0, 151}, {times('b', 100), 151, 251}}},
      {"sentence end in the first half is not used",
       times('a', 70) + "." + times('a', 200),
       100,
       0,
       {{times('a', 70) + "." + times('a', 79), 0, 150}, {times('a', 121), 150, 271}}},
      {"fits one window: trimmed", "  short text. ", 100, 0, {{"short text.", 0, 14}}},
      {"blank", " \n\u3000 ", 100, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spans(split_oversized_text(c.text, "f.pdf", "a#m1", "", c.max_tokens, c.overlap)), c.expected) << c.what;
  }
}

TEST_F(TextSplitterTest, LookBackIsLimitedTo200Characters) {
  std::string text = times('a', 1600);
  // The window is 1500 characters. Cutting after this full stop would end the piece at 1300, a
  // full 200 before the window's end, and it is not used.
  text[1299] = '.';
  EXPECT_EQ(split_oversized_text(text, "", "p", "", 1000, 0).at(0).content.size(), 1500u);
  // A cut after index 1301 ends at 1302, only 198 characters back, so this mark is accepted.
  text[1301] = '!';
  EXPECT_EQ(split_oversized_text(text, "", "p", "", 1000, 0).at(0).content.size(), 1302u);
}

TEST_F(TextSplitterTest, BlankWindowIsSkippedWithoutNumberOrOverlap) {
  // Of the 460 characters, the window 270 to 420 is entirely blank and yields no piece. The next
  // window starts at 420, not at 420 - 15, and its piece takes number 002, so numbering has no
  // gap.
  const std::string text = times('a', 150) + times(' ', 300) + times('b', 10);
  const std::vector<Chunk> pieces = split_oversized_text(text, "doc.pdf", "doc.pdf#m3", "chunk_m0003", 100, 10);
  EXPECT_EQ(spans(pieces),
            (std::vector<Span>{{times('a', 150), 0, 150}, {times('a', 15), 135, 285}, {times('b', 10), 420, 460}}));
  ASSERT_EQ(pieces.size(), 3u);
  const Chunk& last = pieces[2];
  EXPECT_EQ(last.chunk_id, "chunk_m0003_r002");
  EXPECT_EQ(last.parent_chunk_id, "chunk_m0003");
  EXPECT_EQ(last.chunk_type, "paragraph");
  EXPECT_EQ(last.token_count, 2);
  const Anchor& anchor = last.anchors.at(0);
  EXPECT_EQ(anchor.anchor_id, "doc.pdf#m3_sub002");
  EXPECT_EQ(anchor.parent_anchor_id, "doc.pdf#m3");
  EXPECT_EQ(anchor.source_file_path, "doc.pdf");
  EXPECT_EQ(anchor.block_type, "paragraph");
  EXPECT_EQ(anchor.page, 0);
  // The hash covers the trimmed content, not the window with its 30 leading spaces, and keeps the
  // first 16 hex digits.
  EXPECT_EQ(anchor.source_text_hash, sha256_hex(times('b', 10)).substr(0, 16));
}

TEST_F(TextSplitterTest, PieceIdsWidenPastTheirPadding) {
  // A budget of 1 token rounds down to a window of one character, so there is a piece per letter.
  // An empty parent id selects the chunk_r_ form with four digits.
  const std::vector<Chunk> orphans = split_oversized_text(times('x', 3), "", "p", "", 1, 0);
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[1].chunk_id, "chunk_r_0001");
  const std::vector<Chunk> many = split_oversized_text(times('x', 1001), "", "p", "c", 1, 0);
  ASSERT_EQ(many.size(), 1001u);
  // Piece numbers are padded to three digits but not cut off there, so ids stay unique past 999.
  EXPECT_EQ(many[1000].chunk_id, "c_r1000");
  EXPECT_EQ(many[1000].anchors[0].anchor_id, "p_sub1000");
}

TEST_F(TextSplitterTest, OutOfRangeBudgetsStillAdvance) {
  // Covers a zero budget, a negative one, an overlap equal to the budget and one far above it. In
  // each case a window must still move forward, or the split would never end.
  for (const auto& [max_tokens, overlap] : std::vector<std::pair<int, int>>{{0, 0}, {-5, 3}, {4, 4}, {2, 100}}) {
    const std::vector<Chunk> pieces =
        split_oversized_text(times('z', 300) + "。" + times('y', 50), "", "p", "", max_tokens, overlap);
    EXPECT_FALSE(pieces.empty());
    // 300 + 1 + 50 characters make 351; the ideographic full stop takes three bytes but counts
    // once. Reaching 351 shows that the text was consumed to its end.
    EXPECT_EQ(pieces.back().anchors[0].char_end, 351);
  }
}

TEST_F(TextSplitterTest, ExactPathCutsOnTokensAfterSentenceEnds) {
  test::TempDir dir;
  const std::string ranks = test::write_rank_file(dir, {}).string();  // one token per byte
  // The fixture leaves the tokenizer unsettled, so the variable must be set before the first
  // split, which is when the rank file gets loaded.
  test::ScopedEnv env("RAG_TOKENIZER_RANKS", ranks.c_str());
  // Ten tokens are ten bytes here. The first window, "Hello. Wor", is cut back to the full stop at
  // 6, and the next begins two tokens earlier, at 4.
  EXPECT_EQ(spans(split_oversized_text("Hello. World is big. Yes", "", "p", "", 10, 2)),
            (std::vector<Span>{{"Hello.", 0, 6}, {"o. World i", 4, 14}, {"is big.", 12, 19}, {"g. Yes", 18, 24}}));
  // Cuts inside a character decode to U+FFFD; offsets count the characters before the cut.
  EXPECT_EQ(spans(split_oversized_text("中。ab", "", "p", "", 4, 0)),
            (std::vector<Span>{{"中\uFFFD", 0, 2}, {"\uFFFD\uFFFDab", 2, 6}}));
  // A text within the budget comes back whole and untrimmed.
  EXPECT_EQ(spans(split_oversized_text(" ab ", "", "p", "", 10, 0)), (std::vector<Span>{{" ab ", 0, 4}}));
}

TEST_F(TextSplitterTest, ParagraphsSplitAtDoubleLineFeeds) {
  // Only adjacent line feeds separate paragraphs, so the \r\n\r\n pair stays inside the second
  // one. The third line feed after "one" is trimmed, and the blank paragraph is dropped without
  // using up a number.
  const std::vector<Chunk> chunks = chunk_by_paragraphs("one\n\n\ntwo\r\n\r\nstill two\n\n \n\none", "a.md");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "one");
  EXPECT_EQ(chunks[1].content, "two\r\n\r\nstill two");
  EXPECT_EQ(chunks[2].content, "one");
  EXPECT_EQ(chunks[2].chunk_id, "chunk_p0002");
  const Anchor& anchor = chunks[1].anchors.at(0);
  EXPECT_EQ(anchor.anchor_id, "para_0001");
  EXPECT_EQ(anchor.source_file_path, "a.md");
  // Offsets are relative to the paragraph, not to the document: 3 + 4 + 9 characters give 0 to 16.
  EXPECT_EQ(anchor.char_start, 0);
  EXPECT_EQ(anchor.char_end, 16);
  EXPECT_EQ(chunks[1].token_count, 4);
  // The hash depends on the content alone, so equal paragraphs at different places share it.
  EXPECT_EQ(chunks[0].anchors[0].source_text_hash, chunks[2].anchors[0].source_text_hash);
  EXPECT_TRUE(chunk_by_paragraphs(" \n\n\n", "").empty());
}

}  // namespace
}  // namespace rag
