#include "stores/vectors/l2_search.hpp"

#include "base/best_of.hpp"
#include "stores/vectors/row_chunks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace rag {

namespace {

// Sets smaller than this many floats are scanned on the calling thread alone: below it the
// cost of starting a thread outweighs the split.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;

// Rows a core takes at a time in a split scan: a few megabytes at common sizes.
constexpr std::size_t kChunkRows = 512;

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
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

namespace {

// The end of the AVX2 kernel once its four accumulators have summed every whole block of 32:
// the blocks of 8 left, the fixed order of the lanes' sum, then the last floats one by one.
__attribute__((target("avx2,fma"), always_inline)) inline float finish_lanes(__m256 acc0, __m256 acc1, __m256 acc2,
                                                                             __m256 acc3, const float* a,
                                                                             const float* b, std::size_t i,
                                                                             std::size_t dim) {
  for (; i + 8 <= dim; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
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

// The AVX2 kernel's lanes, two accumulators to a 512-bit register, for Q queries against one row
// at once: every lane sums the same products in the same order, so each result is the AVX2
// kernel's to the last bit, while the 2Q independent sums keep both FMA units busy and the row
// is loaded once for all of them.
template <std::size_t Q>
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void squared_l2_avx512_many(const float* row,
                                                                                 const float* const* queries,
                                                                                 std::size_t dim, float* sums) {
  __m512 low[Q];
  __m512 high[Q];
  for (std::size_t q = 0; q < Q; ++q) low[q] = high[q] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m512 row_low = _mm512_loadu_ps(row + i);
    const __m512 row_high = _mm512_loadu_ps(row + i + 16);
    for (std::size_t q = 0; q < Q; ++q) {
      const __m512 d_low = _mm512_sub_ps(row_low, _mm512_loadu_ps(queries[q] + i));
      const __m512 d_high = _mm512_sub_ps(row_high, _mm512_loadu_ps(queries[q] + i + 16));
      low[q] = _mm512_fmadd_ps(d_low, d_low, low[q]);
      high[q] = _mm512_fmadd_ps(d_high, d_high, high[q]);
    }
  }
  for (std::size_t q = 0; q < Q; ++q) {
    sums[q] =
        finish_lanes(_mm512_castps512_ps256(low[q]), _mm512_extractf32x8_ps(low[q], 1), _mm512_castps512_ps256(high[q]),
                     _mm512_extractf32x8_ps(high[q], 1), row, queries[q], i, dim);
  }
}

}  // namespace

__attribute__((target("avx2,fma"))) float squared_l2_avx2(const float* a, const float* b, std::size_t dim) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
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
  return finish_lanes(acc0, acc1, acc2, acc3, a, b, i, dim);
}

void squared_l2_many_avx512(const float* row, std::span<const float* const> queries, std::size_t dim, float* sums) {
  std::size_t q = 0;
  for (; q + 4 <= queries.size(); q += 4) squared_l2_avx512_many<4>(row, queries.data() + q, dim, sums + q);
  if (q + 2 <= queries.size()) {
    squared_l2_avx512_many<2>(row, queries.data() + q, dim, sums + q);
    q += 2;
  }
  if (q < queries.size()) squared_l2_avx512_many<1>(row, queries.data() + q, dim, sums + q);
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

//! Squared distances from one row to each query, into sums.
using SquaredL2Many = void (*)(const float*, std::span<const float* const>, std::size_t, float*);

template <float (*Kernel)(const float*, const float*, std::size_t)>
void one_query_at_a_time(const float* row, std::span<const float* const> queries, std::size_t dim, float* sums) {
  for (std::size_t q = 0; q < queries.size(); ++q) sums[q] = Kernel(row, queries[q], dim);
}

const SquaredL2Many kSquaredL2Many = cpu_has_avx512()     ? squared_l2_many_avx512
                                     : cpu_has_avx2_fma() ? one_query_at_a_time<squared_l2_avx2>
                                                          : one_query_at_a_time<squared_l2_portable>;

void distances_range(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                     std::span<const float* const> queries, std::span<float* const> outs, std::size_t first,
                     std::size_t count) {
  std::vector<float> sums(queries.size());
  for (std::size_t i = first; i < first + count; ++i) {
    // Each row is a page of its own at common sizes and the processor's own prefetching stops
    // at a page's end: asking for the next row's first line now overlaps its first miss with
    // this row's arithmetic.
    if (i + 1 < first + count)
      _mm_prefetch(reinterpret_cast<const char*>(matrix + static_cast<std::size_t>(rows[i + 1]) * dim), _MM_HINT_T0);
    kSquaredL2Many(matrix + static_cast<std::size_t>(rows[i]) * dim, queries, dim, sums.data());
    for (std::size_t q = 0; q < queries.size(); ++q) outs[q][i] = std::sqrt(sums[q]);
  }
}

}  // namespace

void l2_distances_batch(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                        std::span<const float* const> queries, std::span<float* const> outs) {
  for_row_chunks(rows.size(), kChunkRows, rows.size() * dim >= kParallelFloats,
                 [&](std::size_t, std::size_t first, std::size_t count) {
                   distances_range(matrix, dim, rows, queries, outs, first, count);
                 });
}

void l2_distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows, const float* query,
                  std::span<float> out) {
  const float* const queries[] = {query};
  float* const outs[] = {out.data()};
  l2_distances_batch(matrix, dim, rows, queries, outs);
}

std::vector<std::size_t> smallest_k(std::span<const float> distances, std::size_t k) {
  k = std::min(k, distances.size());
  if (k == 0) return {};
  // Order by distance, NaN after every number, then by position: the stable order.
  const auto before = [&](std::size_t a, std::size_t b) {
    const bool a_nan = std::isnan(distances[a]);
    const bool b_nan = std::isnan(distances[b]);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && distances[a] != distances[b]) return distances[a] < distances[b];
    return a < b;
  };
  BestOf<std::size_t, decltype(before)> best(k, before);
  for (std::size_t i = 0; i < distances.size(); ++i) best.offer(i);
  return std::move(best).sorted();
}

}  // namespace rag
