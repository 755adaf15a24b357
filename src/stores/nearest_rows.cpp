#include "stores/nearest_rows.hpp"

#include "stores/l2_search.hpp"

#include <queue>

namespace rag {

namespace {

// A row is left out only when its lowest possible squared distance exceeds the k-th highest by
// this share: the square roots then differ too, so a row left out can never tie with a kept one.
constexpr double kExclusionMargin = 1e-5;

NearestRows exact_nearest(const float* matrix, std::size_t dim, SharedScan& scan,
                          std::span<const std::uint32_t> rows, const float* query, std::size_t k) {
  std::vector<float> distances(rows.size());
  scan.distances(matrix, dim, rows, query, distances);
  NearestRows nearest;
  nearest.positions = smallest_k(distances, k);
  for (std::size_t position : nearest.positions) nearest.distances.push_back(distances[position]);
  nearest.compared_exactly = rows.size();
  return nearest;
}

}  // namespace

NearestRows nearest_rows(const float* matrix, std::size_t dim, const QuantizedRows& quantized, SharedScan& scan,
                         std::span<const std::uint32_t> rows, const float* query, std::size_t k) {
  if (k == 0 || rows.size() <= k || quantized.dim() != dim) return exact_nearest(matrix, dim, scan, rows, query, k);
  // Kept from search to search on each thread: fresh arrays of this size would come from new
  // pages, each one a fault, in every search.
  thread_local std::vector<double> low;
  thread_local std::vector<double> high;
  low.resize(rows.size());
  high.resize(rows.size());
  quantized.squared_distance_bounds(rows, query, {low.data(), rows.size()}, {high.data(), rows.size()});

  // The k rows of the lowest upper bounds are certainly within the k-th upper bound, so every row
  // whose lower bound lies beyond it is farther than k others.
  std::priority_queue<double> lowest_highs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (lowest_highs.size() < k) {
      lowest_highs.push(high[i]);
    } else if (high[i] < lowest_highs.top()) {
      lowest_highs.pop();
      lowest_highs.push(high[i]);
    }
  }
  const double limit = lowest_highs.top() * (1 + kExclusionMargin);

  std::vector<std::uint32_t> kept_rows;
  std::vector<std::size_t> kept_positions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (low[i] > limit) continue;
    kept_rows.push_back(rows[i]);
    kept_positions.push_back(i);
  }
  // Kept rows keep their order, so equal distances still come in the order of `rows`.
  NearestRows nearest = exact_nearest(matrix, dim, scan, kept_rows, query, k);
  for (std::size_t& position : nearest.positions) position = kept_positions[position];
  return nearest;
}

}  // namespace rag
