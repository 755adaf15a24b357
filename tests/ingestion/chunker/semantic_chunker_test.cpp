/*
 * Runs the semantic chunker on small content lists written as JSON text and pins the chunks that
 * come back: their text, type, ids, anchors, headings and images. A typical test builds a config,
 * passes a list through the fixture's run helper and compares the result with hand-computed
 * values. The id prefix shows which path produced a chunk, chunk_m for the page path and chunk_p
 * for the paragraph path. The base fixture resets the shared tokenizer state around each test and
 * leaves no rank file configured, so budgets and counts rest on the character estimate. Merging is
 * also tested directly, on hand-made chunks.
 */
#include "ingestion/chunker/semantic_chunker.hpp"

#include "base/py_json.hpp"
#include "log_capture.hpp"
#include "tokenizer_fixture.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

// Under the estimate a letter, space or line feed weighs a quarter token, rounded down, so 30
// letters count 7 tokens. The expected counts and the choice of budgets below depend on this.
class SemanticChunkerTest : public test::EstimateTokenizerTest {
 protected:
  // Both budgets are plain ints, so swapping them compiles silently: the minimum comes first.
  // Fields not set here keep their ChunkerConfig defaults.
  static ChunkerConfig config(int min_tokens, int max_tokens, double merge_max_factor) {
    ChunkerConfig c;
    c.min_chunk_tokens = min_tokens;
    c.max_chunk_tokens = max_tokens;
    c.merge_max_factor = merge_max_factor;
    return c;
  }
  // The argument is parsed as JSON, not checked to be an array, so a test can also supply a
  // content_list of the wrong shape.
  static boost::json::object metadata(const char* content_list) {
    return boost::json::object{{"content_list", pyjson::loads(content_list)}};
  }
  // The chunks come from the content list; the markdown argument only has to be non-blank, because
  // blank markdown yields no chunks whatever the metadata holds. The name paper.pdf returns as the
  // prefix of the expected anchor ids.
  static std::vector<Chunk> run(const ChunkerConfig& config, const char* content_list) {
    const boost::json::object meta = metadata(content_list);
    return SemanticChunker(config).chunk("non-blank markdown", "paper.pdf", &meta);
  }
};

// n letters alternating between `first` and the letter after it: no run of one character, which
// the chunker's cleaning would shorten.
std::string letters(int n, char first = 'a') {
  std::string out;
  // The step is 0 or 1, so letters(4, 'x') gives "xyxy". An even offset into the text always lands
  // on the first letter, which the carried residue test relies on.
  for (int i = 0; i < n; ++i) out += static_cast<char>(first + i % 2);
  return out;
}

// Three outcomes are told apart: blank markdown gives nothing, a non-empty content list is final
// even if it yields no chunk, and a missing or unusable list sends the markdown to the paragraph
// path.
TEST_F(SemanticChunkerTest, ChoosesBetweenPagePathAndParagraphPath) {
  const SemanticChunker chunker;
  const boost::json::object with_text = metadata(R"([{"type":"text","text":"page text"}])");
  EXPECT_TRUE(chunker.chunk(" \n ", "p.pdf", &with_text).empty());
  // The list has entries, but a header block and a blank text leave nothing to chunk. The result
  // must stay empty rather than fall back to a paragraph made from "markdown".
  const boost::json::object noise = metadata(R"([{"type":"header","text":"h"},{"type":"text","text":" "}])");
  EXPECT_TRUE(chunker.chunk("markdown", "p.pdf", &noise).empty());
  const boost::json::object empty_list = metadata("[]");
  const boost::json::object not_a_list = metadata(R"({"a":1})");
  const boost::json::object other_key{{"pages", 3}};
  // The braced list needs one common element type, so the null pointer is cast; a bare nullptr
  // would stop the type deduction.
  for (const boost::json::object* meta :
       {&empty_list, &not_a_list, &other_key, static_cast<const boost::json::object*>(nullptr)}) {
    const std::vector<Chunk> chunks = chunker.chunk("one\n\ntwo", "p.pdf", meta);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].chunk_id, "chunk_p0001");
  }
  EXPECT_EQ(chunker.chunk("page text", "p.pdf", &with_text).at(0).chunk_id, "chunk_m0000");
}

// A page_idx that is a string makes the page path fail midway. The caller still gets chunks, cut
// from the markdown, and the failure shows only as a warning.
TEST_F(SemanticChunkerTest, FailingPagePathFallsBackToParagraphs) {
  test::LogCapture logs;
  const boost::json::object meta = metadata(R"([{"type":"text","text":"x","page_idx":"two"}])");
  const std::vector<Chunk> chunks = SemanticChunker().chunk("para one\n\npara two", "p.pdf", &meta);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_id, "chunk_p0000");
  bool warned = false;
  // The captured log can hold other lines, such as the tokenizer's notice about estimated counts,
  // so the loop looks for the warning among all of them instead of expecting a fixed position.
  for (const std::string& line : logs.lines()) warned |= line.starts_with("warning markdown 切分失败,降级段落切");
  EXPECT_TRUE(warned);
}

// Level 1 and 2 titles start a new chunk here, while the level 3 title stays inside the running
// one. Text before the first title forms a chunk with no section and an empty heading path.
TEST_F(SemanticChunkerTest, HeadingsSectionsAndHeadingPaths) {
  const std::vector<Chunk> chunks = run({}, R"([
      {"type":"text","text":"Preface","page_idx":0},
      {"type":"title","text":"Intro","text_level":1,"page_idx":0},
      {"type":"text","text":"Body one","page_idx":0},
      {"type":"title","text":"Detail","text_level":3,"page_idx":0},
      {"type":"text","text":"Body two","page_idx":0},
      {"type":"title","text":"Methods","text_level":2,"page_idx":1},
      {"type":"text","text":"Body three","page_idx":1}])");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "Preface");
  EXPECT_EQ(chunks[0].section_title, "");
  EXPECT_TRUE(chunks[0].anchors[0].heading_path.empty());
  EXPECT_EQ(chunks[0].chunk_type, "paragraph");

  EXPECT_EQ(chunks[1].content, "# Intro\nBody one\n### Detail\nBody two");
  EXPECT_EQ(chunks[1].chunk_type, "heading");
  EXPECT_EQ(chunks[1].section_title, "Intro");
  EXPECT_EQ(chunks[1].section_level, 1);
  // The path includes Detail, a heading met inside the chunk, although section_title stays with
  // Intro, the heading that opened it.
  EXPECT_EQ(chunks[1].anchors[0].heading_path, (std::vector<std::string>{"Intro", "Detail"}));
  EXPECT_EQ(chunks[1].anchors[0].page, 1);

  EXPECT_EQ(chunks[2].content, "## Methods\nBody three");
  EXPECT_EQ(chunks[2].section_level, 2);
  // Methods is level 2, so it displaces the level 3 Detail from the path but keeps the level 1
  // Intro above it.
  EXPECT_EQ(chunks[2].anchors[0].heading_path, (std::vector<std::string>{"Intro", "Methods"}));
  // Anchors count pages from 1 while page_idx counts from 0, so page_idx 1 is page 2.
  EXPECT_EQ(chunks[2].anchors[0].page, 2);
  const Anchor& a = chunks[2].anchors[0];
  EXPECT_EQ(a.anchor_id, "paper.pdf#m2");
  EXPECT_EQ(a.source_file_path, "paper.pdf");
  EXPECT_EQ(a.block_type, "heading");
  // "## Methods" and "Body three" are 10 characters each and the line feed adds one, giving 21. At
  // a quarter token each that is 5.25, hence the token_count of 5 below.
  EXPECT_EQ(a.char_end, 21);
  EXPECT_TRUE(a.bbox.empty());
  EXPECT_EQ(chunks[2].chunk_id, "chunk_m0002");
  EXPECT_EQ(chunks[2].token_count, 5);
}

// Tables, display formulas and a leading image each become chunks of their own, cut out of a
// single text block. The minimum of 0 turns merging off, so the small pieces stay visible.
TEST_F(SemanticChunkerTest, TablesFormulasAndImages) {
  // The raw string needs the J delimiter because the text contains a parenthesis followed by a
  // quote, which would end a plain raw literal. The \n sequences are JSON escapes, decoded by the
  // parser.
  const std::vector<Chunk> chunks = run(config(0, 2, 1.0), R"J([{"type":"text","page_idx":3,"text":
      "![a](images/p/x.png)\nIntro line\n| a | b |\n| c | d |\n\n| e | f |\n$$x=1$$\n$$\ny\n\n# no\n$$ end\nAfter\n![b]( images/p/y.png )\n![c]()"}])J");
  std::vector<std::string> types;
  types.reserve(chunks.size());
  for (const Chunk& c : chunks) types.push_back(c.chunk_type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"figure", "paragraph", "table", "table", "formula", "formula", "paragraph"}));
  ASSERT_EQ(chunks.size(), 7u);
  // No chunk precedes this image, so it becomes a figure chunk that keeps its markup as content.
  // The later images follow "After" and are attached to that chunk instead.
  EXPECT_EQ(chunks[0].content, "![a](images/p/x.png)");
  EXPECT_EQ(chunks[0].image_refs, (std::vector<std::string>{"images/p/x.png"}));
  EXPECT_EQ(chunks[2].content, "| a | b |\n| c | d |");  // over the budget of 2, yet one chunk
  // Inside an open $$ block neither the blank line nor the "# no" line has its usual meaning; the
  // formula runs on to the closing $$.
  EXPECT_EQ(chunks[5].content, "$$\ny\n\n# no\n$$ end");
  EXPECT_EQ(chunks[6].content, "After");
  // Spaces around the target are trimmed, and an image with an empty target still leaves an entry.
  // The markup of attached images does not stay in the content.
  EXPECT_EQ(chunks[6].image_refs, (std::vector<std::string>{"images/p/y.png", ""}));
  EXPECT_EQ(chunks[6].chunk_id, "chunk_m0006");
  for (const Chunk& c : chunks) EXPECT_EQ(c.anchors[0].page, 4);
}

// 4000 letters count 1000 tokens, yet under the default config they stay whole and even take in
// the next text of the page, joined by a single line feed.
TEST_F(SemanticChunkerTest, BudgetZeroNeverSplits) {
  const std::string big = letters(4000);
  const std::string list =
      R"([{"type":"text","text":")" + big + R"(","page_idx":0},{"type":"text","text":"small","page_idx":0}])";
  const std::vector<Chunk> chunks = run({}, list.c_str());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, big + "\nsmall");
}

TEST_F(SemanticChunkerTest, SplitResidueFlowsIntoTheNextText) {
  // Budget 20 tokens = 30 characters; 100 letters split into 30+30+30, the last 10 (2 tokens) below
  // the minimum stay as residue and join the next paragraph.
  const ChunkerConfig config = SemanticChunkerTest::config(5, 20, 0.3);
  const std::string text = letters(100);
  // Within the raw string \n\n remains backslash and n, as JSON requires; real line feeds appear
  // only after parsing, where they separate the two paragraphs.
  const std::string list = R"([{"type":"text","text":")" + text + R"(\n\n)" + letters(8, 'x') + R"("}])";
  const std::vector<Chunk> chunks = run(config, list.c_str());
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].chunk_id, "chunk_m0000_r000");
  EXPECT_EQ(chunks[2].chunk_id, "chunk_m0000_r002");
  // The parent id names the chunk that was split. It is not itself among the returned chunks,
  // which carry the _r suffix.
  EXPECT_EQ(chunks[2].parent_chunk_id, "chunk_m0000");
  EXPECT_EQ(chunks[2].anchors[0].anchor_id, "paper.pdf#m0_sub002");
  EXPECT_EQ(chunks[2].anchors[0].page, 1);
  EXPECT_EQ(chunks[2].content, text.substr(60, 30));
  // These 19 characters count 4 tokens, under the minimum of 5, but are not merged backwards: the
  // factor 0.3 puts the merge limit at 0.3 * 20 = 6 tokens and the piece before already counts 7.
  EXPECT_EQ(chunks[3].chunk_id, "chunk_m0001");
  EXPECT_EQ(chunks[3].content, text.substr(90) + "\n" + letters(8, 'x'));
}

TEST_F(SemanticChunkerTest, ResidueAtTheEndBecomesTheLastChunk) {
  const ChunkerConfig config = SemanticChunkerTest::config(5, 20, 0.3);
  const std::string title = letters(100);
  const std::string list = R"([{"type":"title","text":")" + title + R"(","text_level":2}])";
  const std::vector<Chunk> chunks = run(config, list.c_str());
  ASSERT_EQ(chunks.size(), 4u);
  // The heading marks use up part of the budget: "## " plus 27 letters fill the 30 characters. The
  // total of 103 then leaves 13 characters, 3 tokens, as residue, starting at title offset 27 + 60
  // = 87.
  EXPECT_EQ(chunks[0].content, "## " + title.substr(0, 27));
  // Pieces of a split are typed as paragraphs, while their anchors still record the block type of
  // the source.
  EXPECT_EQ(chunks[0].chunk_type, "paragraph");
  EXPECT_EQ(chunks[0].anchors[0].block_type, "heading");
  EXPECT_EQ(chunks[0].anchors[0].heading_path, (std::vector<std::string>{title}));
  EXPECT_EQ(chunks[0].section_title, title);
  EXPECT_EQ(chunks[0].section_level, 2);
  EXPECT_EQ(chunks[3].chunk_id, "chunk_m0001");
  EXPECT_EQ(chunks[3].content, title.substr(87));
  EXPECT_EQ(chunks[3].chunk_type, "heading");  // the residue keeps the type of the chunk it came from
  EXPECT_EQ(chunks[3].token_count, 3);
}

TEST_F(SemanticChunkerTest, ResidueCarriedToTheNextPageKeepsItsPlace) {
  // Closing page 1 splits its text; the small last piece is carried into page 2, past a level-3
  // heading, and the chunk it begins is still anchored on page 1 under the headings there.
  const ChunkerConfig config = SemanticChunkerTest::config(5, 20, 0.3);
  const std::string list = R"([{"type":"title","text":"Intro","text_level":1,"page_idx":0},
      {"type":"text","text":")" +
                           letters(100) + R"(","page_idx":0},
      {"type":"title","text":"Detail","text_level":3,"page_idx":1},
      {"type":"text","text":")" +
                           letters(8, 'x') + R"(","page_idx":1}])";
  const std::vector<Chunk> chunks = run(config, list.c_str());
  // The number of pieces is deliberately left open. The check guards back() and ensures that at
  // least one piece was cut off before the carried chunk.
  ASSERT_GE(chunks.size(), 2u);
  const Chunk& carried = chunks.back();
  // "# Intro" and its line feed take 8 of the first 90 characters, so with cuts every 30 the
  // residue starts at letter 82, an even offset and therefore an 'a'.
  EXPECT_TRUE(carried.content.starts_with("ab")) << carried.content;
  EXPECT_TRUE(carried.content.ends_with("\n### Detail\n" + letters(8, 'x'))) << carried.content;
  EXPECT_EQ(carried.anchors[0].page, 1);
  EXPECT_EQ(carried.anchors[0].heading_path, (std::vector<std::string>{"Intro"}));
  EXPECT_EQ(carried.section_title, "Intro");
  // Writing i + 1 < size() leaves out the carried chunk, which was checked above.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].anchors[0].page, 1);
}

TEST_F(SemanticChunkerTest, MergedSmallChunkKeepsItsImages) {
  // The small chunk of page 2 takes the figure after it, then merges into the chunk of page 1.
  const std::vector<Chunk> chunks = run(config(5, 20, 1.0), R"J([
      {"type":"text","text":"Results of the first experiment are shown here.","page_idx":0},
      {"type":"text","text":"See:","page_idx":1},
      {"type":"image","text":"![f](images/p/fig1.png)","page_idx":1}])J");
  ASSERT_EQ(chunks.size(), 1u);
  // Chunks that are merged are separated by a blank line, unlike texts gathered into one chunk,
  // which get a single line feed. The merged size fits the limit of 20 * 1.0 tokens.
  EXPECT_EQ(chunks[0].content, "Results of the first experiment are shown here.\n\nSee:");
  EXPECT_EQ(chunks[0].image_refs, (std::vector<std::string>{"images/p/fig1.png"}));
}

TEST_F(SemanticChunkerTest, MergeRules) {
  // Content equals the id, so a merged text shows which chunks went in and in what order. Token
  // counts are set by hand and bear no relation to that text.
  const auto chunk = [](const std::string& id, int tokens, std::vector<std::string> refs = {}) {
    Chunk c;
    c.chunk_id = id;
    c.content = id;
    c.token_count = tokens;
    Anchor anchor;
    anchor.anchor_id = id + "#a";
    c.anchors.push_back(anchor);
    c.image_refs = std::move(refs);
    return c;
  };
  // b is under the minimum of 500, and 2000 + 400 = 2400 fits the limit of 2000 * 1.3 = 2600, so
  // it joins a.
  std::vector<Chunk> merged = merge_small_chunks({chunk("a", 2000, {"x"}), chunk("b", 400, {"y"})}, 500, 2000, 1.3);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "a\n\nb");
  // The counts are added, not taken again from the joined text: "a\n\nb" on its own would estimate
  // to 1.
  EXPECT_EQ(merged[0].token_count, 2400);
  EXPECT_EQ(merged[0].anchors.size(), 2u);
  EXPECT_EQ(merged[0].image_refs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(merge_small_chunks({chunk("a", 2000), chunk("b", 400)}, 500, 2000, 1.0).size(), 2u);
  // The three small chunks collapse into one of 300 tokens, which is still below the minimum,
  // while the 1900-token chunk stays separate.
  merged = merge_small_chunks({chunk("a", 100), chunk("b", 100), chunk("c", 100), chunk("d", 1900)}, 500, 2000);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].token_count, 300);
  // With a minimum of 0 no chunk counts as small, so even single-token neighbours remain apart.
  EXPECT_EQ(merge_small_chunks({chunk("a", 1), chunk("b", 1)}, 0, 2000).size(), 2u);
  EXPECT_EQ(merge_small_chunks({chunk("a", 0), chunk("b", 0), chunk("c", 1)}, 5, 0).size(), 2u);  // limit 0
}

TEST_F(SemanticChunkerTest, BudgetNotAboveMinimumWarnsOnceAndDisablesMerging) {
  test::LogCapture logs;
  // The log capture has to exist before this line, because the warning comes from the constructor
  // and not from chunk().
  const SemanticChunker chunker(config(100, 100, 1.0));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "warning min_chunk_tokens(100) >= max_chunk_tokens(100),小块合并不生效");
  // The chunker disables merging by lowering the minimum in its own copy of the config; the
  // maximum stays in force.
  EXPECT_EQ(chunker.config().min_chunk_tokens, 0);
  const boost::json::object meta = metadata(R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])");
  // Each text is 3 letters and estimates to 0 tokens, so any positive minimum would class both as
  // small. They stay two chunks because the minimum is now 0.
  EXPECT_EQ(chunker.chunk("x", "", &meta).size(), 2u);
  EXPECT_EQ(logs.lines().size(), 2u);  // plus the tokenizer's own notice, nothing more
}

// Covers the overload that takes the typed metadata record instead of JSON. It must give the same
// heading marks, joining and one-based page numbers.
TEST_F(SemanticChunkerTest, PipelineMetadataRecord) {
  MineruMetadata meta;
  ContentBlock title;
  title.type = "title";
  title.text = "Head";
  title.page_idx = 1;
  title.text_level = 1;
  ContentBlock body;
  body.type = "text";
  body.text = "Body";
  body.page_idx = 1;
  meta.content_list = {title, body};
  const std::vector<Chunk> chunks = SemanticChunker().chunk("md", "f.pdf", meta);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# Head\nBody");
  EXPECT_EQ(chunks[0].anchors[0].page, 2);
}

}  // namespace
}  // namespace rag
