/*
 * Fills a list with the distance from a query to each listed matrix row, and separately picks the
 * smallest entries of such a list. A kernel chosen once at start-up does the arithmetic,
 * distances_range takes the root, and l2_distances splits large sets over threads. The threads
 * share read-only input and write disjoint slices of the output, so no lock is needed. Positions
 * from smallest_k index the distance list, so they lead to matrix rows through the same rows list.
 */
#include "stores/l2_search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace rag {

namespace {

// Sets smaller than this many floats are scanned on the calling thread alone: below it the
// cost of starting a thread outweighs the split.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;

}  // namespace

float squared_l2_portable(const float* a, const float* b, std::size_t dim) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      lanes[j] += d * d;
    }
  }
  // The lanes are added in another order than in the AVX2 kernel, which also rounds once per fused
  // step, so the two results can differ in their last bits.
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2,fma"))) float squared_l2_avx2(const float* a, const float* b, std::size_t dim) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  // With dim 77 this loop covers 64 floats, the next one 8, and the scalar tail the last 5.
  for (; i + 32 <= dim; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  for (; i + 8 <= dim; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  // Folds eight sums to four, then two, then one.
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_movehdup_ps(half));
  float sum = _mm_cvtss_f32(half);
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

using SquaredL2 = float (*)(const float*, const float*, std::size_t);

// Set during dynamic initialisation, so distances must not be asked for from another file's static
// initialisers.
const SquaredL2 kSquaredL2 = cpu_has_avx2_fma() ? squared_l2_avx2 : squared_l2_portable;

void distances_range(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                     const float* query, std::span<float> out) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out[i] = std::sqrt(kSquaredL2(matrix + static_cast<std::size_t>(rows[i]) * dim, query, dim));
  }
}

}  // namespace

void l2_distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                  const float* query, std::span<float> out) {
  // hardware_concurrency may return 0 when the count is unknown; that counts as one worker.
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  if (workers == 1 || rows.size() * dim < kParallelFloats) {
    distances_range(matrix, dim, rows, query, out);
    return;
  }
  // Rounded up so that no row is left over: 10 rows on 4 workers give a share of 3 and ranges of
  // 3, 3, 3 and 1. With 9 rows on 8 workers the share is 2 and the last ranges are empty, which is
  // why begin and end are clamped.
  const std::size_t share = (rows.size() + workers - 1) / workers;
  // The destructor joins these threads, so out is complete on return and the captured pointers and
  // spans stay valid while they run.
  std::vector<std::jthread> extra_threads;
  extra_threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(rows.size(), w * share);
    const std::size_t end = std::min(rows.size(), begin + share);
    extra_threads.emplace_back([=] {
      distances_range(matrix, dim, rows.subspan(begin, end - begin), query, out.subspan(begin, end - begin));
    });
  }
  const std::size_t first = std::min(rows.size(), share);
  distances_range(matrix, dim, rows.first(first), query, out.first(first));
}

std::vector<std::size_t> smallest_k(std::span<const float> distances, std::size_t k) {
  k = std::min(k, distances.size());
  if (k == 0) return {};
  // Order by distance, NaN after every number, then by position: the stable order.
  const auto before = [&](std::size_t a, std::size_t b) {
    // NaN compares false with every number, which would break the strict ordering that the heap
    // and sort calls require.
    const bool a_nan = std::isnan(distances[a]);
    const bool b_nan = std::isnan(distances[b]);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && distances[a] != distances[b]) return distances[a] < distances[b];
    return a < b;
  };
  // Max-heap of the best k so far: its top is the last of them in that order.
  std::vector<std::size_t> kept;
  kept.reserve(k);
  for (std::size_t i = 0; i < distances.size(); ++i) {
    if (kept.size() < k) {
      kept.push_back(i);
      std::push_heap(kept.begin(), kept.end(), before);
    } else if (before(i, kept.front())) {
      // Moves the worst kept position to the back, where i replaces it. For distances 3, 1, 2 and
      // k = 2, position 2 evicts position 0 and the result is 1, 2.
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.back() = i;
      std::push_heap(kept.begin(), kept.end(), before);
    }
  }
  std::sort(kept.begin(), kept.end(), before);
  return kept;
}

}  // namespace rag
