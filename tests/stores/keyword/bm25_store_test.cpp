/*
 * Drives the keyword store through its public calls and compares entries, scores, holdings and
 * saved bytes with values written out by hand. Most tests start from an empty temporary directory,
 * add papers, change them and then read the store back. The save and load tests open a second
 * store on the same directory, or write the data file themselves, so only what is on disk can pass
 * between the two. The last two tests put the store under stress: threads query it during writes,
 * and a child process is killed while it saves.
 */
#include "stores/keyword/bm25_store.hpp"

#include "bm25_test_papers.hpp"
#include "print_hit.hpp"
#include "stores/keyword/bm25_tokenizer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <thread>

namespace rag {

namespace {

// Keeps the order of the hits, so comparing the ids checks the ranking as well.
std::vector<std::string> ids_of(const std::vector<BM25Hit>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(BM25Store, QueryEdgeCases) {
  test::TempDir dir;
  BM25Store store(dir.path());
  EXPECT_TRUE(store.query("模型").empty()) << "empty index";
  add_paper(store, "a", {"深度学习 模型", "bert 预训练", "知识图谱", "检索 系统", "分词 方法"});

  EXPECT_TRUE(store.query("   ").empty());
  // The last character is a full-width space, so trimming must know more than ASCII blanks.
  EXPECT_TRUE(store.query("\n\t　").empty());

  // A query whose words are not in the index still returns entries, all with score 0 and in index
  // order; only a blank query, an empty index, a filter that matches nothing or a top_k of 0 gives
  // an empty list.
  const auto none = store.query("量子 纠缠");
  EXPECT_EQ(ids_of(none),
            (std::vector<std::string>{"a:chunk_0000", "a:chunk_0001", "a:chunk_0002", "a:chunk_0003", "a:chunk_0004"}));
  for (const auto& hit : none) EXPECT_EQ(hit.score, 0.0);

  const auto upper = store.query("BERT", 5);
  ASSERT_EQ(upper.size(), 5u);
  for (const auto& hit : upper) EXPECT_EQ(hit.score, 0.0) << "no case folding";
  // One of five entries holds the word, so its IDF is ln 4.5 - ln 1.5 = 1.10 and the score is
  // positive.
  const auto lower = store.query("bert", 2);
  ASSERT_EQ(lower.size(), 2u);
  EXPECT_EQ(lower[0].chunk_id, "a:chunk_0001");
  EXPECT_GT(lower[0].score, 0.0);
  EXPECT_EQ(lower[1].chunk_id, "a:chunk_0000") << "zero scores follow in index order";

  add_paper(store, "b", {"bert 模型"});
  EXPECT_EQ(ids_of(store.query("bert", 20, {"b"})), std::vector<std::string>{"b:chunk_0000"});
  // The order of the papers in the filter has no effect: the match comes first, then the earliest
  // entry with score 0.
  EXPECT_EQ(ids_of(store.query("知识图谱", 2, {"b", "a"})), (std::vector<std::string>{"a:chunk_0002", "a:chunk_0000"}));
  EXPECT_TRUE(store.query("bert", 20, {"missing"}).empty());
  EXPECT_TRUE(store.query("bert", 0).empty());
}

TEST(BM25Store, FirstEntryOfPaperCarriesMetadata) {
  test::TempDir dir;
  BM25Store store(dir.path());
  const boost::json::object meta{{"title", "深度学习综述"},
                                 {"authors", "王明, 李华"},
                                 {"year", 2021},
                                 {"keywords", boost::json::array{"深度学习", "综述"}}};
  add_paper(store, "p", {"第一段", "第二段"}, meta);
  // The paper already has entries, so its metadata is not added a second time although it is
  // passed again.
  add_paper(store, "p", {"第三段"}, meta, 2);
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Title, authors, year and keywords follow the text in this order, each after one space, while
  // the stored content stays as it was given.
  EXPECT_EQ(entries[0].raw_text, "第一段 深度学习综述 王明, 李华 2021 深度学习 综述");
  EXPECT_EQ(entries[0].content, "第一段");
  EXPECT_EQ(entries[1].raw_text, "第二段");
  EXPECT_EQ(entries[2].raw_text, "第三段");
}

TEST(BM25Store, EntryTextByMetadataRecord) {
  // Empty strings, an empty keyword list and a null year add nothing, but a year of 0 is written
  // as "0". Keywords may also be a plain string, which is taken as it is.
  const struct {
    boost::json::object meta;
    std::string expected;
  } cases[] = {
      {{{"title", ""}, {"authors", ""}, {"year", 0}, {"keywords", boost::json::array{}}}, "正文 0"},
      {{{"title", "题目"}, {"authors", ""}, {"year", nullptr}, {"keywords", boost::json::array{}}}, "正文 题目"},
      {{{"title", "题目"}, {"keywords", "单个关键词"}}, "正文 题目 单个关键词"},
      {{}, "正文"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    BM25Store store(dir.path());
    add_paper(store, "p", {"正文"}, c.meta);
    EXPECT_EQ(store.entries()[0].raw_text, c.expected);
  }
  test::TempDir dir;
  BM25Store store(dir.path());
  // The metadata has a record for u, but without a mapping the chunk belongs to no paper, whatever
  // its id looks like.
  store.add_chunks(numbered_chunks("u", {"无映射"}), {{"u", {{"title", "T"}}}}, {});
  EXPECT_EQ(store.entries()[0].raw_text, "无映射") << "a chunk without paper never gets metadata";
}

TEST(BM25Store, DeleteAndRebuildForPaper) {
  test::TempDir dir;
  BM25Store store(dir.path());
  add_paper(store, "a", {"模型 一", "模型 二"});
  add_paper(store, "b", {"模型 三"});
  const auto before = store.entries();
  // Deleting a paper the index does not know must change nothing.
  store.delete_by_paper("nobody");
  EXPECT_EQ(store.count(), 3u);
  EXPECT_EQ(store.entries().size(), before.size());

  // The entries are only taken out of view here; queries must already leave them out, and
  // rebuild_index then compacts.
  store.delete_by_paper("a", false);
  EXPECT_EQ(ids_of(store.query("模型")), std::vector<std::string>{"b:chunk_0000"}) << "exact before rebuild";
  store.rebuild_index();
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(store.chunk_paper_map(), (ChunkPaperPairs{{"b:chunk_0000", "b"}}));

  add_paper(store, "c", {"内容 乙", "内容 甲"});
  // The metadata goes to the entry with the smallest chunk id of the paper. Entry 0 is the one
  // left from b, so the entries of c are 1 and 2.
  store.rebuild_for_paper("c", {{"title", "新题"}});
  const auto entries = store.entries();
  EXPECT_EQ(entries[1].raw_text, "内容 乙 新题");
  EXPECT_EQ(entries[2].raw_text, "内容 甲");
  EXPECT_EQ(entries[1].tokens, (std::vector<std::string>{"内容", "乙", "新题"}));
  // The tokens were renewed with the text, so the new title can be found: it is in one of three
  // entries, which gives an IDF of ln 2.5 - ln 1.5 = 0.51.
  EXPECT_GT(store.query("新题")[0].score, 0.0);

  store.add_chunks({{"loose", "无主 内容"}}, {}, {});
  // An empty chunk list with a mapping changes only the paper of an existing entry.
  store.add_chunks({}, {}, {{"loose", "c"}});
  EXPECT_EQ(ids_of(store.query("无主", 1, {"c"})), std::vector<std::string>{"loose"}) << "a later mapping moves it";
  // Takes the chunk mapped later along with the paper's own two, so one entry is left.
  store.delete_by_paper("c");
  EXPECT_EQ(ids_of(store.query("无主 内容", 5)), std::vector<std::string>{"b:chunk_0000"});
}

// What the live entries hold, for the library check: each mapped paper's distinct chunk ids
// (after mappings moved, entries repeated and papers deleted) and the ids several entries hold.
TEST(BM25Store, HoldingsCountDistinctIdsUnderTheirMappedPaper) {
  test::TempDir dir;
  BM25Store store(dir.path());
  add_paper(store, "a", {"一", "二", "三"});
  add_paper(store, "b", {"四"});
  add_paper(store, "c", {"五"});
  // With the one from add_paper, three entries now share this id. They count once for the paper
  // and are reported as 3 under the repeats.
  store.add_chunks({{"a:chunk_0001", "重复"}, {"a:chunk_0001", "再重复"}}, {}, {});
  store.add_chunks({{"loose", "无主"}}, {}, {});
  store.add_chunks({}, {}, {{"a:chunk_0002", "b"}});
  store.delete_by_paper("c", false);
  using Counts = std::map<std::string, std::int64_t>;
  using Repeats = std::vector<std::pair<std::string, std::int64_t>>;
  // Paper a has chunks 0000 and 0001, because 0002 was mapped to b, which gives b two ids. Paper c
  // is gone although its entry was not compacted, and the chunk without a paper is counted
  // nowhere.
  KeywordHoldings held = store.holdings();
  EXPECT_EQ(held.ids_by_paper, (Counts{{"a", 2}, {"b", 2}}));
  EXPECT_EQ(held.repeated, (Repeats{{"a:chunk_0001", 3}}));

  store.add_chunks({}, {}, {{"loose", "c"}});
  store.delete_by_paper("b");
  // Deleting b also removes a:chunk_0002, so a stays at 2; c comes back with only the loose chunk.
  held = store.holdings();
  EXPECT_EQ(held.ids_by_paper, (Counts{{"a", 2}, {"c", 1}}));
  EXPECT_EQ(held.repeated, (Repeats{{"a:chunk_0001", 3}}));
}

TEST(BM25Store, SavedFileIsExact) {
  test::TempDir dir;
  BM25Store store(dir.path() / "bm25");
  // The text has quotes and a line break, so the saved strings need escapes; the second chunk has
  // no paper.
  const std::vector<BM25Chunk> chunks = {{"p:chunk_0000", "模型 \"a\"\n"}, {"x", "b"}};
  // The pair for y has no chunk, yet it must be saved like the others.
  store.add_chunks(chunks, {{"p", {{"title", "T"}}}}, {{"p:chunk_0000", "p"}, {"y", "p"}});
  store.persist();
  // The separators matter as much as the values, since the fast reader is made for exactly this
  // layout. The title is in the raw text and the tokens but not in the contents, and characters
  // outside ASCII are written unescaped.
  EXPECT_EQ(test::read_file(dir.path() / "bm25" / "bm25_data.json"),
            "{\"chunk_ids\": [\"p:chunk_0000\", \"x\"], \"raw_corpus\": [\"模型 \\\"a\\\"\\n T\", \"b\"], "
            "\"corpus\": [[\"模型\", \"\\\"\", \"a\", \"\\\"\", \"T\"], [\"b\"]], "
            "\"chunk_contents\": [\"模型 \\\"a\\\"\\n\", \"b\"], "
            "\"chunk_paper_map\": {\"p:chunk_0000\": \"p\", \"y\": \"p\"}}");
  // The temporary file must not stay behind after a finished save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bm25" / "_bm25_data.tmp"));
}

TEST(BM25Store, SaveAndLoadGiveSameScores) {
  test::TempDir dir;
  BM25Store store(dir.path());
  add_paper(store, "a", {"深度学习 模型 的 应用", "图神经网络 的 模型", "检索 增强 生成"}, {{"title", "综述"}});
  add_paper(store, "b", {"模型 压缩 与 蒸馏", "的 的 的"});
  // Deleted without compaction, so the save has to leave out entries that the store still holds,
  // and the loaded index must score as if they had never been there.
  store.delete_by_paper("a", false);
  add_paper(store, "c", {"知识图谱 的 构建"});
  store.persist();
  BM25Store loaded(dir.path());
  loaded.load();
  for (const char* q : {"模型 的", "知识图谱", "蒸馏 模型 模型", "无关"})
    EXPECT_EQ(loaded.query(q, 10), store.query(q, 10)) << q;
  EXPECT_EQ(loaded.chunk_paper_map(), store.chunk_paper_map());
}

TEST(BM25Store, LoadCases) {
  test::TempDir dir;
  BM25Store store(dir.path());
  store.load();
  EXPECT_EQ(store.count(), 0u) << "missing file";

  // The contents list is one short and there is no map. The list is then replaced as a whole by
  // the raw texts: the first content becomes "x y", not the "x" from the file.
  dir.write("bm25_data.json", R"({"chunk_ids": ["a", "b"], "raw_corpus": ["x y", "z"], "corpus": [["x", "y"], ["z"]],)"
                              R"( "chunk_contents": ["x"]})");
  store.load();
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, "x y") << "contents repaired from raw_corpus";
  EXPECT_EQ(entries[1].content, "z");
  EXPECT_TRUE(store.chunk_paper_map().empty());

  // Text that is not JSON, a missing token list, and lists of different lengths.
  for (const char* bad : {"{not json", R"({"chunk_ids": [], "raw_corpus": []})",
                          R"({"chunk_ids": ["a"], "raw_corpus": [], "corpus": []})"}) {
    dir.write("bm25_data.json", bad);
    EXPECT_ANY_THROW(store.load()) << bad;
    // The two entries are from the load before. A load must therefore not touch the index until
    // the new data has been read and checked.
    EXPECT_EQ(store.count(), 2u) << "a failed load leaves the index";
  }
}

// The token lists and the texts of a file laid out as the index writes it are read on two
// threads; every other layout, and a file whose split point lies inside a value, is read in one
// pass. All of them give the same index.
TEST(BM25Store, EveryLayoutLoadsTheSameIndex) {
  const std::string ids = R"("chunk_ids": ["a", "b"])";
  // The text spells out the start of the token list inside a string, so a reader that searches for
  // that key must not take it for the real one.
  const std::string raw = R"("raw_corpus": ["x ], \"corpus\": [ y", "z"])";
  const std::string corpus = R"("corpus": [["x", "y"], ["z"]])";
  const std::string contents = R"("chunk_contents": ["x ], \"corpus\": [ y", "z"])";
  const std::string map = R"("chunk_paper_map": {"a": "p"})";
  // Here the same keys are real ones but inside another object, so splitting the file at them
  // would cut through a value.
  const std::string nested = R"("extra": {"k": [1], "corpus": [["q"]], "chunk_contents": [2]})";
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"as written", "{" + ids + ", " + raw + ", " + corpus + ", " + contents + ", " + map + "}"},
      {"other order", "{" + corpus + ", " + ids + ", " + map + ", " + raw + ", " + contents + "}"},
      {"split inside a value",
       "{" + ids + ", " + raw + ", " + nested + ", " + corpus + ", " + contents + ", " + map + "}"},
      {"no contents", "{" + ids + ", " + raw + ", " + corpus + ", " + map + "}"},
  };
  for (const auto& [name, text] : layouts) {
    test::TempDir dir;
    dir.write("bm25_data.json", text);
    BM25Store store(dir.path());
    store.load();
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 2u) << name;
    EXPECT_EQ(entries[0].chunk_id, "a") << name;
    EXPECT_EQ(entries[0].content, "x ], \"corpus\": [ y") << name;
    EXPECT_EQ(entries[0].tokens, (std::vector<std::string>{"x", "y"})) << name;
    EXPECT_EQ(entries[1].tokens, std::vector<std::string>{"z"}) << name;
    // The filter shows that the map was read too, wherever it stands in the file.
    EXPECT_EQ(ids_of(store.query("y", 5, {"p"})), std::vector<std::string>{"a"}) << name;
  }
  test::TempDir dir;
  // Two ids but a single token list: each part is valid by itself, so the lengths have to be
  // compared once the parts are together.
  dir.write("bm25_data.json", "{" + ids + ", " + raw + ", " + R"("corpus": [["x"]])" + ", " + contents + "}");
  BM25Store store(dir.path());
  EXPECT_ANY_THROW(store.load()) << "lists of different lengths, read in parts";
}

// Readers query while a writer adds and removes papers: every result must describe one state
// (scores in order, ids of entries that exist together with their papers).
TEST(BM25Store, QueriesSeeConsistentStatesDuringWrites) {
  test::TempDir dir;
  BM25Store store(dir.path());
  add_paper(store, "base", {"模型 检索 的 方法", "知识图谱 的 构建"});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Runs until the writer is done. A result is wrong if an id is empty or a score is higher than
  // the one before it; the threads only count such cases, and the test checks the count after both
  // have ended.
  const auto reader = [&] {
    while (!done) {
      const auto hits = store.query("模型 的 检索", 10);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        if (hits[i].chunk_id.empty() || (i && hits[i].score > hits[i - 1].score)) ++failures;
      }
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (std::size_t round = 0; round < 60; ++round) {
    const std::string paper = label("w", round);
    add_paper(store, paper, {"模型 的 应用", "检索 模型", "其他 内容"});
    // Odd rounds delete the paper they have just added. Rounds 1, 5, 9 and so on compact at once,
    // while 3, 7, 11 and so on leave the entries in place, so readers meet both states.
    if (round % 2) store.delete_by_paper(paper, round % 4 == 1);
    // Saves run while the readers query.
    if (round % 10 == 0) store.persist();
  }
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // The 30 even rounds each leave 3 entries beside the 2 base entries, which makes 92.
  EXPECT_EQ(store.count(), 2u + 30u * 3u);
}

// A child process adds papers and saves after each, reopening the saved index first; it is
// killed at random moments after its first save. Every file left behind must load whole,
// with whole papers, and never lose a save the child reported.
TEST(BM25Store, SaveSurvivesSigkill) {
  test::TempDir dir;
  std::mt19937 rng(7);
  (void)bm25_tokenize("预热");  // load the segmenter once, before forking
  std::size_t last_count = 0;
  for (std::size_t round = 0; round < 8; ++round) {
    // The child sends one byte through this pipe after a save, so the parent knows that there is
    // something on disk to lose.
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(saved[0]);
      BM25Store store(dir.path());
      store.load();
      // Has no end of its own: the child runs until it is killed or the pipe fails.
      for (std::size_t paper = 0;; ++paper) {
        std::vector<std::string> contents(20, label("深度学习模型在检索任务中的应用与分析 round ", round));
        // The round is part of the name, so papers from earlier rounds are not added again.
        add_paper(store, label(label("r", round) + "p", paper), contents);
        store.persist();
        // Written only after persist has returned, so a byte stands for a finished save. _exit
        // leaves the child without running the cleanup it inherited from the test process.
        if (write(saved[1], "s", 1) != 1) _exit(1);
      }
    }
    // The parent must close its own write end. Otherwise, if the child died before its first save,
    // the read below would wait forever instead of reporting the end of the pipe.
    close(saved[1]);
    char byte = 0;
    ASSERT_EQ(read(saved[0], &byte, 1), 1) << "the child saved once";
    // Waits up to 40 ms, so the kill falls at different points of a later save or between two
    // saves.
    usleep(static_cast<useconds_t>(rng() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that nothing writes to the files while they are
    // loaded, and no zombie is left.
    waitpid(child, &status, 0);
    close(saved[0]);
    BM25Store store(dir.path());
    ASSERT_NO_THROW(store.load()) << "round " << round;
    // Each paper has 20 chunks, so any other remainder means that part of a paper was saved.
    EXPECT_EQ(store.count() % 20, 0u);
    // The child started from the last state and reported at least one more save, so an equal count
    // would mean that this save was lost.
    EXPECT_GT(store.count(), last_count);
    // Each chunk has one pair in the map, so entries and map must come from the same save.
    EXPECT_EQ(store.chunk_paper_map().size(), store.count());
    last_count = store.count();
  }
}

}  // namespace
}  // namespace rag
