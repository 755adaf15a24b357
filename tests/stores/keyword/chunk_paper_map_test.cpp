#include "stores/keyword/chunk_paper_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rag {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs listed(const ChunkPaperMap& map) {
  Pairs out;
  map.for_each([&](const std::string& chunk_id, const std::string& paper_id) { out.emplace_back(chunk_id, paper_id); });
  return out;
}

// Mappings keep their first place through reassignment, removal of other papers and the
// compaction that many removals bring, and every lookup names the paper last assigned.
TEST(ChunkPaperMap, OrderAndPapersSurviveReassignmentRemovalAndCompaction) {
  ChunkPaperMap map;
  EXPECT_FALSE(map.assign("a:0", "a"));
  EXPECT_FALSE(map.assign("b:0", "b"));
  EXPECT_FALSE(map.assign("a:1", "a"));
  EXPECT_FALSE(map.assign("a:1", "a")) << "the same paper again changes nothing";
  EXPECT_TRUE(map.assign("a:1", "b")) << "a reassignment moves the chunk";
  for (int i = 0; i < 200; ++i) map.assign("x:" + std::to_string(i), "x" + std::to_string(i));
  for (int i = 0; i < 200; ++i) map.erase_paper("x" + std::to_string(i));  // compacts on the way
  EXPECT_EQ(listed(map), (Pairs{{"a:0", "a"}, {"b:0", "b"}, {"a:1", "b"}}));

  map.erase_paper("a");
  EXPECT_EQ(listed(map), (Pairs{{"b:0", "b"}, {"a:1", "b"}})) << "the moved chunk stays with b";
  ASSERT_NE(map.find("a:1"), nullptr);
  EXPECT_EQ(*map.find("a:1"), "b");
  EXPECT_EQ(map.find("a:0"), nullptr);
  map.erase_paper("b");
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.assign("a:0", "c"));
  EXPECT_EQ(listed(map), (Pairs{{"a:0", "c"}}));
}

}  // namespace
}  // namespace rag
