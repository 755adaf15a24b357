#include "stores/vectors/quantized_rows.hpp"

#include "stores/vectors/l2_search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace rag {

namespace {

constexpr std::size_t kBlockRows = 4096;
constexpr float kLargestCode = 127.0f;
constexpr double kLargestWord = 32767.0;

// Above this many values a lane of the integer dot product could overflow: rows are then
// compared exactly.
constexpr std::size_t kLargestDim = 8192;

// One rounding of single precision, relative.
constexpr double kUnitRoundoff = 1.0 / (1 << 24);

// Relative room for the double-precision sums of the norms and of the interval itself, far above
// their real rounding (about 1e-16 per operation).
constexpr double kDoubleSlack = 1e-12;

//! Sum of query[i] x code[i], exact.
std::int64_t dot_codes_portable(const std::int16_t* query, const std::int8_t* codes, std::size_t dim) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < dim; ++i) sum += std::int32_t{query[i]} * codes[i];
  return sum;
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i codes_as_words(const std::int8_t* codes) {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i words(const std::int16_t* query) {
  return _mm512_loadu_si512(query);
}

//! The sixteen 32-bit lanes as eight 64-bit sums of two.
__attribute__((target("avx512f"), always_inline)) inline __m512i lanes_widened(__m512i lanes) {
  return _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(lanes)),
                          _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(lanes, 1)));
}

// Each 32-bit lane sums at most dim / 32 pairs of products of at most 127 x 32767, which stays
// within its range for every dim up to kLargestDim.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int64_t dot_codes_avx512(const std::int16_t* query,
                                                                                     const std::int8_t* codes,
                                                                                     std::size_t dim) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= dim; i += 64) {
    acc0 = _mm512_dpwssd_epi32(acc0, codes_as_words(codes + i), words(query + i));
    acc1 = _mm512_dpwssd_epi32(acc1, codes_as_words(codes + i + 32), words(query + i + 32));
  }
  if (i + 32 <= dim) {
    acc0 = _mm512_dpwssd_epi32(acc0, codes_as_words(codes + i), words(query + i));
    i += 32;
  }
  std::int64_t sum = _mm512_reduce_add_epi64(_mm512_add_epi64(lanes_widened(acc0), lanes_widened(acc1)));
  for (; i < dim; ++i) sum += std::int32_t{query[i]} * codes[i];
  return sum;
}

bool cpu_has_avx512_vnni() {
  __builtin_cpu_init();
  return cpu_has_avx512() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
}

using DotCodes = std::int64_t (*)(const std::int16_t*, const std::int8_t*, std::size_t);
const DotCodes kDotCodes = cpu_has_avx512_vnni() ? dot_codes_avx512 : dot_codes_portable;

//! What quantising a row sums besides writing its codes: squares of the values, of the residuals
//! (value - scale x code) and of the codes.
struct Sums {
  double squared = 0;
  double residual_squared = 0;
  std::int64_t code_squared = 0;
};

//! The code of a value: value x inverse rounded to the nearest integer, within +-127. Adding and
//! taking away 1.5 x 2^23 rounds a float below 2^22 to the nearest integer.
float code_of(float value, float inverse) {
  constexpr float kRounder = 12582912.0f;
  const float code = (value * inverse + kRounder) - kRounder;
  return code > kLargestCode ? kLargestCode : (code < -kLargestCode ? -kLargestCode : code);
}

Sums quantize_row_portable(const float* values, std::size_t dim, float scale, float inverse, std::int8_t* codes) {
  Sums sums;
  for (std::size_t i = 0; i < dim; ++i) {
    const float code = code_of(values[i], inverse);
    codes[i] = static_cast<std::int8_t>(code);
    // scale x code has at most 32 significant bits, so it and the residual are exact in double.
    const double residual = static_cast<double>(values[i]) - static_cast<double>(scale) * code;
    sums.squared += static_cast<double>(values[i]) * values[i];
    sums.residual_squared += residual * residual;
    sums.code_squared += static_cast<std::int64_t>(code) * static_cast<std::int64_t>(code);
  }
  return sums;
}

__attribute__((target("avx512f,avx512dq"))) Sums quantize_row_avx512(const float* values, std::size_t dim, float scale,
                                                                     float inverse, std::int8_t* codes) {
  const __m512 inverses = _mm512_set1_ps(inverse);
  const __m512 largest = _mm512_set1_ps(kLargestCode);
  const __m512d scales = _mm512_set1_pd(scale);
  __m512d squared = _mm512_setzero_pd();
  __m512d residual_squared = _mm512_setzero_pd();
  __m512i code_squared = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    const __m512 v = _mm512_loadu_ps(values + i);
    __m512 code = _mm512_roundscale_ps(_mm512_mul_ps(v, inverses), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    code = _mm512_max_ps(_mm512_min_ps(code, largest), _mm512_sub_ps(_mm512_setzero_ps(), largest));
    const __m512i whole = _mm512_cvtps_epi32(code);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm512_cvtepi32_epi8(whole));
    code_squared = _mm512_add_epi32(code_squared, _mm512_mullo_epi32(whole, whole));
    for (int half = 0; half < 2; ++half) {
      const __m512d value = _mm512_cvtps_pd(half ? _mm512_extractf32x8_ps(v, 1) : _mm512_castps512_ps256(v));
      const __m512d coded = _mm512_cvtps_pd(half ? _mm512_extractf32x8_ps(code, 1) : _mm512_castps512_ps256(code));
      const __m512d residual = _mm512_fnmadd_pd(scales, coded, value);
      squared = _mm512_fmadd_pd(value, value, squared);
      residual_squared = _mm512_fmadd_pd(residual, residual, residual_squared);
    }
  }
  const Sums tail = quantize_row_portable(values + i, dim - i, scale, inverse, codes + i);
  Sums sums;
  sums.squared = _mm512_reduce_add_pd(squared) + tail.squared;
  sums.residual_squared = _mm512_reduce_add_pd(residual_squared) + tail.residual_squared;
  // Each lane sums at most dim / 16 squares of at most 127.
  sums.code_squared =
      static_cast<std::int64_t>(static_cast<std::uint32_t>(_mm512_reduce_add_epi32(code_squared))) + tail.code_squared;
  return sums;
}

using QuantizeRow = Sums (*)(const float*, std::size_t, float, float, std::int8_t*);
const QuantizeRow kQuantizeRow = cpu_has_avx512() ? quantize_row_avx512 : quantize_row_portable;

//! Bound on the relative error of a single-precision sum of n terms of one sign, whatever the
//! order: n u / (1 - n u), rounded up.
double summation_error(std::size_t terms) {
  const double nu = static_cast<double>(terms) * kUnitRoundoff;
  return nu < 0.5 ? 1.01 * nu / (1 - nu) : std::numeric_limits<double>::infinity();
}

}  // namespace

void QuantizedRows::reset(std::size_t dim) {
  dim_ = dim;
  blocks_.clear();
}

std::size_t QuantizedRows::capacity() const { return blocks_.size() * kBlockRows; }

void QuantizedRows::reserve_rows(std::size_t rows) {
  while (capacity() < rows) {
    Block block;
    block.norms = std::make_unique<RowNorms[]>(kBlockRows);
    block.known = std::make_unique<std::atomic<bool>[]>(kBlockRows);
    blocks_.push_back(std::move(block));
  }
}

std::int8_t* QuantizedRows::codes(std::size_t row) const {
  return reinterpret_cast<std::int8_t*>(blocks_[row / kBlockRows].codes.data()) + (row % kBlockRows) * dim_;
}

QuantizedRows::RowNorms& QuantizedRows::norms(std::size_t row) const {
  return blocks_[row / kBlockRows].norms[row % kBlockRows];
}

std::int8_t* QuantizedRows::codes_to_write(std::size_t row) {
  // Spare capacity costs address space only: a block's codes come with its first row, in one
  // call for all its pages.
  Block& block = blocks_[row / kBlockRows];
  if (!block.codes.data()) block.codes = PopulatedMemory(kBlockRows * dim_);
  return codes(row);
}

std::atomic<bool>& QuantizedRows::known(std::size_t row) const {
  return blocks_[row / kBlockRows].known[row % kBlockRows];
}

void QuantizedRows::store(std::size_t row, const float* values) {
  RowNorms& row_norms = norms(row);
  std::int8_t* row_codes = codes_to_write(row);
  // The largest magnitude from the bits (the order of non-negative floats is that of their bits):
  // one loop the compiler vectorises, NaN and infinities showing as bits beyond the largest finite.
  std::uint32_t largest_bits = 0;
  for (std::size_t i = 0; i < dim_; ++i)
    largest_bits = std::max(largest_bits, std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu);
  row_norms.finite = largest_bits < 0x7f800000u;
  if (!row_norms.finite) {
    known(row).store(true, std::memory_order_release);
    return;
  }
  const float scale = std::bit_cast<float>(largest_bits) / kLargestCode;
  float inverse = scale > 0 ? 1.0f / scale : 0.0f;
  if (!std::isfinite(inverse)) inverse = 0.0f;  // subnormal rows: all codes 0, all residual
  const Sums sums = kQuantizeRow(values, dim_, scale, inverse, row_codes);
  row_norms.scale = scale;
  row_norms.squared_norm = sums.squared;
  row_norms.residual_norm = std::sqrt(sums.residual_squared) * (1 + kDoubleSlack);
  row_norms.code_norm = std::sqrt(static_cast<double>(sums.code_squared)) * (1 + kDoubleSlack);
  known(row).store(true, std::memory_order_release);
}

void QuantizedRows::fill_unknown(const float* values, std::size_t first, std::size_t count) {
  const std::size_t end = std::min(first + count, capacity());
  for (std::size_t row = first; row < end; ++row) {
    if (!known(row).load(std::memory_order_acquire)) store(row, values + (row - first) * dim_);
  }
}

void QuantizedRows::move(std::size_t from, std::size_t to) {
  if (from == to) return;
  const bool from_known = known(from).load(std::memory_order_acquire);
  known(from).store(false, std::memory_order_release);
  if (!from_known) {
    known(to).store(false, std::memory_order_release);
    return;
  }
  std::copy_n(codes(from), dim_, codes_to_write(to));
  norms(to) = norms(from);
  known(to).store(true, std::memory_order_release);
}

// query = step x words + residual, the step a power of two so that step x word and the residual
// are exact.
QuantizedRows::PreparedQuery QuantizedRows::prepare(const float* query) const {
  const std::size_t dim = dim_;
  PreparedQuery prepared;
  for (std::size_t i = 0; i < dim; ++i) prepared.squared_norm += static_cast<double>(query[i]) * query[i];
  if (!prepared.finite()) return prepared;
  prepared.words.resize(dim);
  float largest = 0;
  for (std::size_t i = 0; i < dim; ++i) largest = std::max(largest, std::fabs(query[i]));
  if (largest == 0) return prepared;
  int exponent = 0;
  std::frexp(largest / kLargestWord, &exponent);
  prepared.step = std::ldexp(1.0, exponent);  // largest / step <= kLargestWord
  double residual_sum = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double word = std::clamp(std::nearbyint(query[i] / prepared.step), -kLargestWord, kLargestWord);
    prepared.words[i] = static_cast<std::int16_t>(word);
    const double residual = query[i] - prepared.step * word;
    residual_sum += residual * residual;
  }
  prepared.residual_norm = std::sqrt(residual_sum) * (1 + kDoubleSlack);
  return prepared;
}

void QuantizedRows::squared_distance_bounds(std::span<const std::uint32_t> rows, const PreparedQuery& query,
                                            std::span<double> low, std::span<double> high) const {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The exact kernel rounds each difference once and each step of its sum once.
  const double kernel_error = summation_error(dim_ + 2);
  const double query_norm = std::sqrt(query.squared_norm) * (1 + kDoubleSlack);
  const bool comparable = query.finite() && std::isfinite(kernel_error) && dim_ <= kLargestDim;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t row = rows[i];
    if (!comparable || row >= capacity() || !known(row).load(std::memory_order_acquire) || !norms(row).finite) {
      low[i] = -kInfinity;
      high[i] = kInfinity;
      continue;
    }
    const RowNorms& row_norms = norms(row);
    const double scale = row_norms.scale;
    // With v = scale c + r and x = step w + f: x.v = scale step w.c + scale f.c + x.r, where
    // w.c is exact, |f.c| <= |f| |c| and |x.r| <= |x| |r|; and |x - v|^2 = |x|^2 + |v|^2 - 2 x.v.
    const double scaled_dot = scale * query.step * static_cast<double>(kDotCodes(query.words.data(), codes(row), dim_));
    const double middle = query.squared_norm + row_norms.squared_norm - 2 * scaled_dot;
    const double spread = 2 * query_norm * row_norms.residual_norm +
                          2 * scale * query.residual_norm * row_norms.code_norm +
                          kDoubleSlack * (query.squared_norm + row_norms.squared_norm + 2 * std::fabs(scaled_dot));
    low[i] = std::max(0.0, middle - spread) * (1 - kernel_error);
    high[i] = (middle + spread) * (1 + kernel_error);
  }
}

}  // namespace rag
