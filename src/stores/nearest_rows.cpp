#include "stores/nearest_rows.hpp"

#include "base/best_of.hpp"
#include "stores/l2_search.hpp"
#include "stores/row_chunks.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <numeric>

namespace rag {

namespace {

// A row is left out only when its lowest possible squared distance exceeds the k-th highest by
// this share: the square roots then differ too, so a row left out can never tie with a kept one.
constexpr double kExclusionMargin = 1e-5;

// Bound scans below this many bytes of codes stay on the calling thread.
constexpr std::size_t kParallelCodeBytes = std::size_t{1} << 22;

// Rows left for exact comparison that a core reads and compares at a time.
constexpr std::size_t kReadChunkRows = 32;

// Rows whose bounds a worker computes at a time, on its stack.
constexpr std::size_t kChunkRows = 512;

//! The lowest upper bounds seen, as many as the rows wanted.
using LowestHighs = BestOf<double, std::less<double>>;

//! The limit beyond which a lower bound leaves its row out: none while fewer upper bounds than
//! the rows wanted were seen.
double limit_of(const LowestHighs& lowest_highs) {
  return lowest_highs.full() ? lowest_highs.worst() * (1 + kExclusionMargin) : std::numeric_limits<double>::infinity();
}

//! The k nearest of rows whose distances are all known.
NearestRows nearest_of(std::span<const float> distances, std::size_t k) {
  NearestRows nearest;
  nearest.positions = smallest_k(distances, k);
  for (std::size_t position : nearest.positions) nearest.distances.push_back(distances[position]);
  nearest.compared_exactly = distances.size();
  return nearest;
}

NearestRows exact_nearest(const float* matrix, std::size_t dim, SharedScan& scan,
                          std::span<const std::uint32_t> rows, const float* query, std::size_t k) {
  std::vector<float> distances(rows.size());
  scan.distances(matrix, dim, rows, query, distances);
  return nearest_of(distances, k);
}

//! exact_nearest over rows read with read_rows instead of from the matrix in place.
NearestRows exact_nearest_read(std::size_t dim, const ReadMatrixRows& read_rows, std::span<const std::uint32_t> rows,
                               const float* query, std::size_t k) {
  std::vector<float> distances(rows.size());
  const bool split = rows.size() >= 2 * kReadChunkRows;
  std::vector<float> values(row_chunk_workers(split) * kReadChunkRows * dim);
  std::vector<std::uint32_t> in_order(kReadChunkRows);
  std::iota(in_order.begin(), in_order.end(), 0u);
  // Each read waits for a copy from the file cache: the cores read side by side.
  for_row_chunks(rows.size(), kReadChunkRows, split, [&](std::size_t worker, std::size_t first, std::size_t count) {
    float* own_values = values.data() + worker * kReadChunkRows * dim;
    read_rows(rows.subspan(first, count), own_values);
    l2_distances(own_values, dim, std::span<const std::uint32_t>(in_order).first(count), query,
                 std::span<float>(distances).subspan(first, count));
  });
  return nearest_of(distances, k);
}

}  // namespace

NearestRows nearest_rows(const float* matrix, std::size_t dim, const QuantizedRows& quantized, SharedScan& scan,
                         const ReadMatrixRows& read_rows, std::span<const std::uint32_t> rows, const float* query,
                         std::size_t k) {
  if (k == 0 || rows.size() <= k || quantized.dim() != dim) return exact_nearest(matrix, dim, scan, rows, query, k);
  const QuantizedRows::PreparedQuery prepared = quantized.prepare(query);

  // The k rows of the lowest upper bounds are certainly within the k-th upper bound, so every row
  // whose lower bound lies beyond it is farther than k others. Each worker keeps the k lowest
  // upper bounds of the rows it has read: their k-th is never below the one over all rows, so a
  // row whose lower bound exceeds it can be left out at once, and the few others are kept with
  // their lower bound for the final limit.
  struct Picks {
    LowestHighs lowest_highs;
    std::vector<std::pair<std::size_t, double>> kept;  //!< position, lower bound
  };
  const bool split = rows.size() * dim >= kParallelCodeBytes;
  std::vector<Picks> picks(row_chunk_workers(split), Picks{LowestHighs(k, {}), {}});
  for_row_chunks(rows.size(), kChunkRows, split, [&](std::size_t worker, std::size_t first, std::size_t count) {
    std::array<double, kChunkRows> low;
    std::array<double, kChunkRows> high;
    quantized.squared_distance_bounds(rows.subspan(first, count), prepared, {low.data(), count}, {high.data(), count});
    Picks& own = picks[worker];
    for (std::size_t i = 0; i < count; ++i) own.lowest_highs.offer(high[i]);
    const double limit = limit_of(own.lowest_highs);
    for (std::size_t i = 0; i < count; ++i)
      if (low[i] <= limit) own.kept.emplace_back(first + i, low[i]);
  });

  LowestHighs lowest_highs(k, {});
  for (const Picks& own : picks)
    for (double high : own.lowest_highs.items()) lowest_highs.offer(high);
  const double limit = limit_of(lowest_highs);
  std::vector<std::size_t> kept_positions;
  for (const Picks& own : picks) {
    for (const auto& [position, low] : own.kept)
      if (low <= limit) kept_positions.push_back(position);
  }
  // Kept rows keep their order, so equal distances still come in the order of `rows`.
  std::sort(kept_positions.begin(), kept_positions.end());
  std::vector<std::uint32_t> kept_rows;
  kept_rows.reserve(kept_positions.size());
  for (std::size_t position : kept_positions) kept_rows.push_back(rows[position]);
  // Reading the rows left costs a call each; faulting them into the mapping would cost a fault
  // each and keep whole file pages around them in memory.
  NearestRows nearest = exact_nearest_read(dim, read_rows, kept_rows, query, k);
  for (std::size_t& position : nearest.positions) position = kept_positions[position];
  return nearest;
}

}  // namespace rag
