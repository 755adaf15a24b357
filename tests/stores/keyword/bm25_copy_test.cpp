#include "stores/keyword/bm25_store.hpp"

#include "bm25_test_papers.hpp"
#include "print_hit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace rag {
namespace {

namespace fs = std::filesystem;

void add_a(BM25Store& s) { add_paper(s, "a", {"水稻 灌溉 观测", "土壤 水分 变化"}, {{"title", "灌溉"}}); }
void add_b(BM25Store& s) { add_paper(s, "b", {"深度学习 模型", "bert 预训练 模型"}); }
void save(BM25Store& s) { s.persist(); }
void delete_a(BM25Store& s) { s.delete_by_paper("a"); }
void build_c(BM25Store& s) {
  const auto chunks = numbered_chunks("c", {"知识图谱 检索", "水稻 模型"});
  s.build(chunks, {}, mapping(chunks, "c"));
}

// The copy must be the index in memory: what the saved file holds, the journal's records and
// the changes no save has written yet.
TEST(BM25StoreCopy, TheCopyLoadsToTheIndexAsItStandsInMemory) {
  using Step = void (*)(BM25Store&);
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"never saved", {add_a}},
      {"saved, then a change not saved", {add_a, save, add_b}},
      {"a journal, then a delete not saved", {add_a, save, add_b, save, delete_a}},
      {"rebuilt after a save, not saved again", {add_a, save, build_c}},
      {"everything saved", {add_a, add_b, save}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    // A large fold share keeps the journal beside the file.
    BM25Store store(dir.path() / "live", 100.0);
    for (Step step : c.steps) step(store);
    {
      const WriteHold held = store.hold_writes();
      store.copy_to(dir.path() / "copy", held);
    }
    BM25Store copy(dir.path() / "copy");
    copy.load();
    EXPECT_EQ(copy.chunk_ids(), store.chunk_ids());
    EXPECT_EQ(copy.chunk_paper_map(), store.chunk_paper_map());
    for (const char* query : {"水稻 模型", "灌溉", "bert"}) EXPECT_EQ(copy.query(query), store.query(query)) << query;
  }
}

}  // namespace
}  // namespace rag
