/*
 * Checks how a scan's rows are handed out in chunks to numbered workers. Callers keep scratch
 * space per worker index, so an index must stay below row_chunk_workers and never be in two calls
 * of one scan at once. The first test runs several split scans side by side, the second an unsplit
 * one.
 */
#include "stores/vectors/row_chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace rag {
namespace {

// Several scans at once, as concurrent searches run them: each covers its rows exactly once,
// and no worker index of a scan is in two calls at the same time.
TEST(RowChunks, ConcurrentScansCoverTheirRowsOnceWithDistinctWorkers) {
  constexpr std::size_t kRows = 10000;
  constexpr std::size_t kScans = 6;
  const std::size_t workers = row_chunk_workers(true);
  std::vector<std::thread> scans;
  std::vector<std::vector<int>> covered(kScans, std::vector<int>(kRows, 0));
  std::atomic<bool> overlapped{false};
  std::atomic<bool> out_of_range{false};
  for (std::size_t scan = 0; scan < kScans; ++scan) {
    scans.emplace_back([&, scan] {
      for (int round = 0; round < 20; ++round) {
        // One counter per worker, fresh for each round: an index is unique within one scan only,
        // and other scans may use it at the same time.
        std::vector<std::atomic<int>> busy(workers);
        // Plain ints are enough, since the chunks of a scan must not share a row.
        std::vector<int> rows(kRows, 0);
        // 10000 is 270 * 37 + 10, so the rows do not divide evenly.
        for_row_chunks(kRows, 37, true, [&](std::size_t worker, std::size_t first, std::size_t count) {
          // Leaves before busy is indexed out of its range.
          if (worker >= workers) {
            out_of_range = true;
            return;
          }
          // The increment returns the earlier value; anything but 0 means another call still holds
          // this worker index.
          if (busy[worker]++ != 0) overlapped = true;
          for (std::size_t row = first; row < first + count; ++row) ++rows[row];
          --busy[worker];
        });
        for (std::size_t row = 0; row < kRows; ++row) covered[scan][row] += rows[row];
      }
    });
  }
  for (auto& scan : scans) scan.join();
  EXPECT_FALSE(out_of_range);
  EXPECT_FALSE(overlapped);
  for (const auto& rows : covered)
    for (int count : rows) ASSERT_EQ(count, 20);
}

TEST(RowChunks, AnUnsplitScanRunsOnTheCallingThreadAlone) {
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> threads;
  std::size_t rows = 0;
  // The set and the sum are unguarded, which holds only because the calls all come on this thread.
  for_row_chunks(1000, 10, false, [&](std::size_t worker, std::size_t, std::size_t count) {
    EXPECT_EQ(worker, 0u);
    threads.insert(std::this_thread::get_id());
    rows += count;
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{caller});
  EXPECT_EQ(rows, 1000u);
}

}  // namespace
}  // namespace rag
