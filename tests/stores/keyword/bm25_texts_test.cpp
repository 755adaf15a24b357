// The keyword index keeps its chunk ids and texts in shared blocks rather than one string each:
// texts read from a file must land whole, however the file spells them, and texts must survive
// being moved to a new block when deletes have left most of the old ones unused.
#include "stores/keyword/bm25_store.hpp"

#include "bm25_test_papers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag {
namespace {

// How the file spells a text, and the text it means.
struct SpelledText {
  const char* name;
  std::string json;
  std::string text;
};

std::string long_escaped_json() {
  std::string json;
  for (int i = 0; i < 3000; ++i) json += "词\\n\\\"";
  return json;
}

std::string long_escaped_text() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "词\n\"";
  return text;
}

TEST(BM25Texts, LoadedTextsArriveWhole) {
  const std::vector<SpelledText> cases = {
      {"plain", "a b", "a b"},
      {"escapes", R"(line\none \"quoted\" back\\slash\ttab)", "line\none \"quoted\" back\\slash\ttab"},
      {"unicode escapes", R"(caf\u00e9 \u6a21\u578b \ud83d\ude00)", "café 模型 😀"},
      {"raw non-ASCII", "模型 ünïcödé", "模型 ünïcödé"},
      {"empty", "", ""},
      {"escaped, longer than a parser buffer", long_escaped_json(), long_escaped_text()},
  };
  for (const bool contents_differ : {false, true}) {
    std::string ids, raw, corpus, contents, map;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string sep = i ? ", " : "";
      const std::string id = "p\\u00e9:chunk_" + std::to_string(i);
      ids.append(sep).append("\"").append(id).append("\"");
      raw.append(sep).append("\"").append(cases[i].json).append("\"");
      corpus.append(sep).append("[\"t\"]");
      contents.append(sep).append("\"").append(contents_differ ? "own " : "").append(cases[i].json).append("\"");
      map.append(sep).append("\"").append(id).append("\": \"p\"");
    }
    std::string saved = "{\"chunk_ids\": [";
    saved.append(ids).append("], \"raw_corpus\": [").append(raw).append("], \"corpus\": [").append(corpus);
    saved.append("], \"chunk_contents\": [")
        .append(contents)
        .append("], \"chunk_paper_map\": {")
        .append(map)
        .append("}}");
    test::TempDir dir;
    dir.write("bm25_data.json", saved);
    BM25Store store(dir.path());
    store.load();
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(entries[i].chunk_id, "pé:chunk_" + std::to_string(i)) << cases[i].name;
      EXPECT_EQ(entries[i].raw_text, cases[i].text) << cases[i].name;
      EXPECT_EQ(entries[i].content, (contents_differ ? "own " : "") + cases[i].text) << cases[i].name;
    }
    EXPECT_EQ(store.query("t", 100, {"p"}).size(), cases.size()) << "every chunk id finds its paper";
  }
}

TEST(BM25Texts, TextsSurviveTheirMoveAfterDeletes) {
  // Enough text that the deleted papers leave more than the move's threshold unused.
  const std::string filler(40000, 'x');
  test::TempDir dir;
  BM25Store store(dir.path());
  BM25Store expected(dir.path() / "unused");
  for (int paper = 0; paper < 60; ++paper) {
    const std::string id = "p" + std::to_string(paper);
    std::string model_text = "模型 " + id;
    model_text.append(" ").append(filler);
    const std::vector<std::string> contents = {model_text, "检索 \"" + id + "\"\n"};
    add_paper(store, id, contents);
    if (paper % 10 == 0) add_paper(expected, id, contents);
  }
  for (int paper = 0; paper < 60; ++paper)
    if (paper % 10 != 0) store.delete_by_paper("p" + std::to_string(paper));
  add_paper(store, "late", {"模型 after the move"});
  add_paper(expected, "late", {"模型 after the move"});

  const auto entries = store.entries();
  const auto wanted = expected.entries();
  ASSERT_EQ(entries.size(), wanted.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].chunk_id, wanted[i].chunk_id);
    EXPECT_EQ(entries[i].content, wanted[i].content) << wanted[i].chunk_id;
  }
  for (const char* q : {"模型", "检索 p30", "after"}) EXPECT_EQ(store.query(q, 20), expected.query(q, 20)) << q;
}

}  // namespace
}  // namespace rag
