// What every keyword index must do, written against KeywordIndex alone: a backend passes it by
// adding its factory to the instantiation at the end.
#include "stores/keyword/bm25_store.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rag {
namespace {

//! Opens the keyword index kept under a directory, holding what was persisted there before.
struct KeywordIndexFactory {
  // Also becomes the suffix of the test names, so GoogleTest needs it unique and made of letters,
  // digits and underscores.
  std::string name;
  // Called again on the same directory to reopen an index, so it must load what is there and also
  // accept a directory that holds nothing yet.
  std::function<std::unique_ptr<KeywordIndex>(const std::filesystem::path&)> open;
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const KeywordIndexFactory& factory) { return out << factory.name; }

//! Paper a: three entries, b: two; "graph" is in both papers, "ranking" in a only.
const std::vector<std::pair<std::string, std::vector<std::string>>> kPapers = {
    {"a", {"neural ranking model", "graph neural network", "ranking loss"}},
    {"b", {"knowledge graph embedding", "graph retrieval system"}},
};

std::string chunk_id(const std::string& paper, std::size_t index) { return paper + ":" + std::to_string(index); }

// Numbering restarts at 0 on each call, so adding to a paper a second time repeats its ids. The
// tests on repeated entries depend on that: a second call for "b" with one text adds another
// "b:0".
void add_paper(KeywordIndex& index, const std::string& paper, const std::vector<std::string>& contents) {
  std::vector<BM25Chunk> chunks;
  ChunkPaperPairs papers;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    chunks.push_back({chunk_id(paper, i), contents[i]});
    papers.emplace_back(chunk_id(paper, i), paper);
  }
  index.add_chunks(chunks, boost::json::object{}, papers);
}

std::vector<std::string> ids_of(const std::vector<BM25Hit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const BM25Hit& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

//! The ids of the hits that score above 0.
std::set<std::string> matching(const std::vector<BM25Hit>& hits) {
  // A query also returns entries that score 0 when top_k leaves room, so the hit list alone
  // doesn't tell which entries matched.
  std::set<std::string> ids;
  for (const BM25Hit& hit : hits)
    if (hit.score > 0) ids.insert(hit.chunk_id);
  return ids;
}

class KeywordIndexContract : public ::testing::TestWithParam<KeywordIndexFactory> {
 protected:
  // Each test starts from the same five entries, a:0 to a:2 and then b:0 and b:1. The counts
  // expected below are built on that number.
  void SetUp() override {
    index = GetParam().open(dir.path());
    for (const auto& [paper, contents] : kPapers) add_paper(*index, paper, contents);
  }

  // Declared before the index so that it is destroyed after it: the index is closed while its
  // directory object still exists.
  test::TempDir dir;
  std::unique_ptr<KeywordIndex> index;
};

// The matching set and the count are kept apart because hits are padded with entries scoring 0:
// "ranking" matches two entries, yet with top_k 10 all five come back.
struct QueryCase {
  std::string query;
  int top_k;
  std::vector<std::string> scope;
  std::set<std::string> matching;  //!< the entries that score above 0, as many of them as fit
  std::size_t count;               //!< every hit, those scoring 0 after them
};

TEST_P(KeywordIndexContract, AnswersBestFirstWithinTheScope) {
  // A scope limits the padding too, so "ranking" within b gives b's two entries, both at 0. A
  // top_k of -1 drops one from the end, leaving 4 of 5, and a blank query gives no hits at all.
  const QueryCase cases[] = {
      {"ranking", 10, {}, {"a:0", "a:2"}, 5},
      {"graph", 2, {}, {"a:1", "b:0", "b:1"}, 2},
      {"graph", 10, {"b"}, {"b:0", "b:1"}, 2},
      {"ranking", 10, {"b"}, {}, 2},
      {"ranking", 10, {"nobody"}, {}, 0},
      {"ranking", -1, {}, {"a:0", "a:2"}, 4},
      {"   ", 10, {}, {}, 0},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query + " top_k " + std::to_string(c.top_k) + " scope " + std::to_string(c.scope.size()));
    const std::vector<BM25Hit> hits = index->query(c.query, c.top_k, c.scope);
    EXPECT_EQ(hits.size(), c.count);
    const std::set<std::string> scored = matching(hits);
    // With a small top_k any of the matching entries may fill the places, so the test asks for a
    // subset of the right size. For "graph" with top_k 2, three entries match and min(3, 2) = 2
    // must be returned.
    EXPECT_TRUE(std::includes(c.matching.begin(), c.matching.end(), scored.begin(), scored.end()));
    EXPECT_EQ(scored.size(), std::min(c.matching.size(), hits.size()));
    // The comparison is strict, so hits with equal scores may stand in either order.
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const BM25Hit& x, const BM25Hit& y) {
      return x.score > y.score;
    })) << "best first";
    for (const BM25Hit& hit : hits) {
      // Works because the paper ids are one letter long: the first character of "b:0" is the whole
      // paper id. The scope "nobody" has no hits, so it doesn't reach this check.
      if (!c.scope.empty()) EXPECT_EQ(hit.chunk_id.substr(0, 1), c.scope.front()) << hit.chunk_id;
    }
  }
}

TEST_P(KeywordIndexContract, CountsWhatItHolds) {
  // Repeats the id b:0. The total rises from 5 to 6 because it counts entries, while the holdings
  // still give b two distinct ids and list b:0 as held twice.
  add_paper(*index, "b", {"graph retrieval system"});
  EXPECT_EQ(index->count(), 6u);
  const KeywordHoldings holdings = index->holdings();
  EXPECT_EQ(holdings.ids_by_paper, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(holdings.repeated, (std::vector<std::pair<std::string, std::int64_t>>{{"b:0", 2}}));
}

TEST_P(KeywordIndexContract, RemovesRepeatedEntriesKeepingTheFirst) {
  const std::vector<BM25Hit> before = index->query("graph retrieval", 10, {});
  // Both ids exist already, b:0 with a different text and b:1 with the same one. Whether the text
  // differs must not matter: both later entries go, and the count falls from 7 back to 5.
  add_paper(*index, "b", {"unrelated words", "graph retrieval system"});
  EXPECT_EQ(index->remove_repeated_entries(), 2u);
  EXPECT_EQ(index->count(), 5u);
  EXPECT_TRUE(index->holdings().repeated.empty());
  EXPECT_TRUE(matching(index->query("unrelated", 10, {})).empty()) << "the repeat's own text went with it";
  // The hits must equal those from before the repeats, so the removed entries may leave no trace
  // in the statistics behind the scores.
  EXPECT_EQ(index->query("graph retrieval", 10, {}), before);
  EXPECT_EQ(index->remove_repeated_entries(), 0u);
}

TEST_P(KeywordIndexContract, ForgetsADeletedPaper) {
  // Deleting with the tidying left for later, and then done, answers as deleting outright.
  for (const bool rebuild : {true, false}) {
    SCOPED_TRACE(rebuild ? "rebuilt at once" : "rebuilt later");
    test::TempDir other;
    std::unique_ptr<KeywordIndex> fresh = GetParam().open(other.path());
    for (const auto& [paper, contents] : kPapers) add_paper(*fresh, paper, contents);
    fresh->delete_by_paper("a", rebuild);
    if (!rebuild) {
      // Entries of a would show up here even with a score of 0, since top_k 10 has room for them.
      // The two left each hold "graph" once in three words, so they are expected in the order they
      // were added.
      EXPECT_EQ(ids_of(fresh->query("graph", 10, {})), (std::vector<std::string>{"b:0", "b:1"}))
          << "exact before the tidying";
      fresh->rebuild_index();
    }
    EXPECT_EQ(ids_of(fresh->query("graph", 10, {})), (std::vector<std::string>{"b:0", "b:1"}));
    EXPECT_TRUE(fresh->query("ranking", 10, {"a"}).empty());
    EXPECT_EQ(fresh->holdings().ids_by_paper, (std::map<std::string, std::int64_t>{{"b", 2}}));
  }
}

TEST_P(KeywordIndexContract, KeepsWhatWasPersisted) {
  index->delete_by_paper("b", true);
  add_paper(*index, "c", {"ranking graph"});
  index->persist();
  const std::vector<BM25Hit> before = index->query("ranking graph", 10, {});
  // Closes the first index before the directory is opened again, so the answers that follow come
  // from what was persisted and not from a live object.
  index.reset();
  const std::unique_ptr<KeywordIndex> reopened = GetParam().open(dir.path());
  EXPECT_EQ(reopened->query("ranking graph", 10, {}), before);
  EXPECT_EQ(reopened->holdings().ids_by_paper, (std::map<std::string, std::int64_t>{{"a", 3}, {"c", 1}}));
}

// A copy taken while the index's writes are held, changes not persisted yet included, opens to
// an index that answers as it did.
TEST_P(KeywordIndexContract, CopiesItselfWhileItsWritesWait) {
  // Persisting before the changes makes the directory and the live index differ: the directory
  // holds a and b, the index a and c. A copy made from the persisted files alone would fail the
  // checks below.
  index->persist();
  index->delete_by_paper("b", true);
  add_paper(*index, "c", {"ranking graph"});
  const std::vector<BM25Hit> before = index->query("ranking graph", 10, {});
  const test::TempDir other;
  {
    // The hold lasts until the end of this block, and copy_to takes it as an argument. Changes to
    // the index belong after the block, as the delete of c does.
    const WriteHold held = index->hold_writes();
    EXPECT_TRUE(held);
    index->copy_to(other.path() / "copy", held);
    EXPECT_EQ(index->query("ranking graph", 10, {}), before) << "queries go on meanwhile";
  }
  // The original changes after the copy was taken, and the copy must still hold c.
  index->delete_by_paper("c", true);
  const std::unique_ptr<KeywordIndex> copy = GetParam().open(other.path() / "copy");
  EXPECT_EQ(copy->query("ranking graph", 10, {}), before);
  EXPECT_EQ(copy->holdings().ids_by_paper, (std::map<std::string, std::int64_t>{{"a", 3}, {"c", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeywordIndexContract,
                         ::testing::Values(KeywordIndexFactory{
                             "BM25Store",
                             [](const std::filesystem::path& dir) -> std::unique_ptr<KeywordIndex> {
                               // Constructing the store doesn't stand in for loading it: the load
                               // call brings in what an earlier instance persisted, which the
                               // reopening tests rely on.
                               auto store = std::make_unique<BM25Store>(dir);
                               store->load();
                               return store;
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rag
