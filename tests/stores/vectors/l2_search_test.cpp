/*
 * Checks the distance kernels, the distances computed over a list of rows, and the choice of the k
 * smallest. The portable and AVX2 kernels are held to a sum in double precision, and the 512-bit
 * kernel to the AVX2 one exactly. The last two tests fix the rules a search builds on: one
 * distance per listed row, in listed order, and ties settled by input order.
 */
#include "stores/vectors/l2_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace rag {
namespace {

TEST(L2Search, KernelsAgreeWithDoublePrecisionAtEveryLength) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  // Lengths just below, at and just above multiples of 8, 16 and 32 leave different remainders
  // after the full vector steps; 1029 and 1048 do so behind a long run (1024 + 5 and 1024 + 24).
  for (std::size_t dim : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 48u, 1024u, 1029u, 1048u}) {
    std::vector<float> a(dim), b(dim);
    for (std::size_t i = 0; i < dim; ++i) {
      a[i] = normal(rng);
      b[i] = normal(rng);
    }
    double exact = 0;
    // Each value is widened before the subtraction, so the difference is not rounded to float
    // first.
    for (std::size_t i = 0; i < dim; ++i) exact += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    EXPECT_NEAR(squared_l2_portable(a.data(), b.data(), dim), exact, 1e-5 * exact) << dim;
    // A kernel may run only where the processor has its instructions; elsewhere the call would end
    // the test program.
    if (cpu_has_avx2_fma()) {
      EXPECT_NEAR(squared_l2_avx2(a.data(), b.data(), dim), exact, 1e-5 * exact) << dim;
    }
    if (cpu_has_avx512()) {
      // Scores must not move with the processor a library is searched on: seven queries take the
      // four-, two- and one-query paths of the 512-bit kernel.
      std::vector<std::vector<float>> queries(7, std::vector<float>(dim));
      for (auto& query : queries)
        for (float& value : query) value = normal(rng);
      // The third query repeats the pair already compared with the exact sum, which ties this
      // kernel to that reference too.
      queries[2] = b;
      const std::vector<const float*> pointers = {queries[0].data(), queries[1].data(), queries[2].data(),
                                                  queries[3].data(), queries[4].data(), queries[5].data(),
                                                  queries[6].data()};
      std::vector<float> sums(pointers.size());
      squared_l2_many_avx512(a.data(), pointers, dim, sums.data());
      for (std::size_t q = 0; q < pointers.size(); ++q)
        EXPECT_EQ(sums[q], squared_l2_avx2(a.data(), pointers[q], dim)) << dim << " query " << q;
    }
    EXPECT_EQ(squared_l2_portable(a.data(), a.data(), dim), 0.0f);
  }
}

TEST(L2Search, DistancesFollowTheListedRows) {
  // Rows of a 4 x 3 matrix; row r is (r, 0, 0), the query is the origin.
  const std::vector<float> matrix = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
  // Out of order and with a repeat: the output has one slot per listed row, not per matrix row.
  // Row 3 gives 3 and not 9, so these are distances, not squares.
  const std::vector<std::uint32_t> rows = {3, 1, 1};
  const std::vector<float> query = {0, 0, 0};
  std::vector<float> out(rows.size());
  l2_distances(matrix.data(), 3, rows, query.data(), out);
  EXPECT_EQ(out, (std::vector<float>{3, 1, 1}));
}

TEST(L2Search, SmallestKIsAscendingAndKeepsInputOrderAmongEquals) {
  struct Case {
    std::vector<float> distances;
    std::size_t k;
    std::vector<std::size_t> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A k beyond the input returns everything, sorted. With {2, 1, 2, 0, 1} and k = 3, position 3
  // holds the 0 and positions 1 and 4 hold the equal 1s in input order. In the next to last case
  // the cut falls between two 1s and keeps the earlier, position 3. A NaN is not preferred to a
  // number, even in first place.
  const std::vector<Case> cases = {
      {{}, 5, {}},
      {{3, 1, 2}, 0, {}},
      {{3, 1, 2}, 20, {1, 2, 0}},
      {{2, 1, 2, 0, 1}, 3, {3, 1, 4}},
      {{5, 5, 5, 5}, 4, {0, 1, 2, 3}},
      {{4, 3, 2, 1, 0, 1, 2}, 2, {4, 3}},
      {{nan, 1, 0}, 2, {2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(smallest_k(c.distances, c.k), c.expected);

  std::vector<float> many(10000);
  std::mt19937 rng(9);
  // 10000 values drawn from 500 numbers repeat about 20 times each, so the 50 chosen hold many
  // ties.
  for (float& value : many) value = static_cast<float>(rng() % 500);
  const std::vector<std::size_t> chosen = smallest_k(many, 50);
  std::vector<std::size_t> order(many.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps equal values in input order, which makes its first 50 the one right
  // answer.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return many[a] < many[b]; });
  EXPECT_EQ(chosen, std::vector<std::size_t>(order.begin(), order.begin() + 50));
}

}  // namespace
}  // namespace rag
