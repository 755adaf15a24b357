#include "base/returned_memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RAG_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAG_TEST_OWN_ALLOCATOR 1
#endif
#endif

namespace rag {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Work that allocates `bytes` in blocks below the allocator's mapping threshold, each followed by
// a small block that outlives the work, so that the freed blocks stay inside the heap instead of
// shrinking its top. Returns the resident size just before the scope with ReturnFreedMemory ends
// and just after it.
std::pair<std::size_t, std::size_t> freed_work(std::size_t bytes, std::vector<std::unique_ptr<char[]>>& kept) {
  constexpr std::size_t kBlock = 32 * 1024;
  std::size_t before_end = 0;
  {
    const ReturnFreedMemory trim;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t done = 0; done < bytes; done += kBlock) {
      blocks.push_back(std::make_unique<char[]>(kBlock));
      std::memset(blocks.back().get(), 1, kBlock);
      kept.push_back(std::make_unique<char[]>(64));
    }
    blocks.clear();
    before_end = resident_bytes();
  }
  return {before_end, resident_bytes()};
}

TEST(ReturnFreedMemory, ReturnsWhatLargeWorkFreedAndLeavesSmallWorkAlone) {
#ifdef RAG_TEST_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free memory";
#endif
  struct Case {
    const char* name;
    std::size_t freed;
    bool returned;
  };
  const Case cases[] = {
      {"small work keeps its pages for the next", 4 * kMiB, false},
      {"large work gives its pages back", 96 * kMiB, true},
  };
  std::vector<std::unique_ptr<char[]>> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [before_end, after_end] = freed_work(c.freed, kept);
    const std::size_t returned = before_end > after_end ? before_end - after_end : 0;
    if (c.returned) {
      EXPECT_GE(returned, c.freed / 2);
    } else {
      EXPECT_LT(returned, c.freed / 2);
    }
  }
}

}  // namespace
}  // namespace rag
