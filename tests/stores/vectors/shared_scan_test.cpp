#include "stores/vectors/shared_scan.hpp"

#include "stores/vectors/l2_search.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

namespace rag {
namespace {

// Many threads scanning two large row sets at once each get exactly the distances of a scan of
// their own, whichever pass served them and whoever ran it.
TEST(SharedScan, SearchesRunningTogetherGetTheDistancesOfTheirOwnScan) {
  constexpr std::size_t kDim = 1024;
  constexpr std::size_t kRows = 5000;  // large enough to be shared
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> matrix(kRows * kDim);
  for (float& value : matrix) value = normal(rng);
  std::vector<std::uint32_t> all_rows(kRows);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  std::vector<std::uint32_t> other_rows(all_rows.rbegin(), all_rows.rend() - 100);

  constexpr int kThreads = 6;
  constexpr int kSearchesEach = 5;
  std::vector<std::vector<float>> queries(kThreads * kSearchesEach, std::vector<float>(kDim));
  for (auto& query : queries)
    for (float& value : query) value = normal(rng);

  SharedScan scan;
  std::vector<std::vector<float>> got(queries.size());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int s = 0; s < kSearchesEach; ++s) {
          const std::size_t n = static_cast<std::size_t>(t * kSearchesEach + s);
          const std::vector<std::uint32_t>& rows = (n % 3 == 0) ? other_rows : all_rows;
          got[n].resize(rows.size());
          scan.distances(matrix.data(), kDim, rows, queries[n].data(), got[n]);
        }
      });
    }
  }
  for (std::size_t n = 0; n < queries.size(); ++n) {
    const std::vector<std::uint32_t>& rows = (n % 3 == 0) ? other_rows : all_rows;
    std::vector<float> own(rows.size());
    l2_distances(matrix.data(), kDim, rows, queries[n].data(), own);
    EXPECT_EQ(got[n], own) << n;
  }
}

}  // namespace
}  // namespace rag
