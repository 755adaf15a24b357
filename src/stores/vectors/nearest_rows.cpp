#include "stores/vectors/nearest_rows.hpp"

#include "base/best_of.hpp"
#include "stores/vectors/l2_search.hpp"
#include "stores/vectors/row_chunks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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

NearestRows exact_nearest(const float* matrix, std::size_t dim, SharedScan& scan, std::span<const std::uint32_t> rows,
                          const float* query, std::size_t k) {
  std::vector<float> distances(rows.size());
  scan.distances(matrix, dim, rows, query, distances);
  return nearest_of(distances, k);
}

//! Exact distances to the listed rows, read with read_rows instead of from the matrix in place.
std::vector<float> read_distances(std::size_t dim, const ReadMatrixRows& read_rows, std::span<const std::uint32_t> rows,
                                  const float* query) {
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
  return distances;
}

//! A row left for exact comparison, with its interval.
struct Candidate {
  std::size_t position;
  double low;
  double high;
};

//! Whether a comes before b in `rows`.
bool listed_before(const Candidate& a, const Candidate& b) { return a.position < b.position; }

//! The rows of `rows` at the candidates' positions.
std::vector<std::uint32_t> rows_at(std::span<const std::uint32_t> rows, std::span<const Candidate> candidates) {
  std::vector<std::uint32_t> out;
  out.reserve(candidates.size());
  for (const Candidate& candidate : candidates) out.push_back(rows[candidate.position]);
  return out;
}

//! The k nearest of the candidates (in order of position), their floats read with read_rows.
//! The k of lowest upper bounds are read first: the farthest of them bounds the k-th nearest far
//! more tightly than any upper bound does, and a candidate whose lower bound lies beyond it is
//! farther than k others and never read.
NearestRows nearest_candidates(std::size_t dim, const ReadMatrixRows& read_rows, std::span<const std::uint32_t> rows,
                               const std::vector<Candidate>& candidates, const float* query, std::size_t k) {
  std::vector<Candidate> first_read = candidates;
  if (first_read.size() > k) {
    const auto lower_high = [](const Candidate& a, const Candidate& b) {
      return a.high != b.high ? a.high < b.high : a.position < b.position;
    };
    std::nth_element(first_read.begin(), first_read.begin() + static_cast<std::ptrdiff_t>(k), first_read.end(),
                     lower_high);
    first_read.resize(k);
    std::sort(first_read.begin(), first_read.end(), listed_before);
  }
  const std::vector<float> first_distances = read_distances(dim, read_rows, rows_at(rows, first_read), query);

  // Every candidate with its distance once known, in order of position.
  std::vector<std::pair<std::size_t, float>> compared;
  for (std::size_t i = 0; i < first_read.size(); ++i) compared.emplace_back(first_read[i].position, first_distances[i]);
  if (first_read.size() < candidates.size()) {
    double farthest = 0;
    for (float distance : first_distances) farthest = std::max(farthest, static_cast<double>(distance));
    // A NaN distance bounds nothing; the square of a rounded root can fall short of the sum it
    // came from by a few units in the last place, far inside the margin.
    const bool any_nan =
        std::any_of(first_distances.begin(), first_distances.end(), [](float d) { return std::isnan(d); });
    const double limit =
        any_nan ? std::numeric_limits<double>::infinity() : farthest * farthest * (1 + kExclusionMargin);
    std::vector<Candidate> second_read;
    std::size_t next_first = 0;
    for (const Candidate& candidate : candidates) {
      if (next_first < first_read.size() && first_read[next_first].position == candidate.position) {
        ++next_first;
        continue;
      }
      if (candidate.low <= limit) second_read.push_back(candidate);
    }
    const std::vector<float> second_distances = read_distances(dim, read_rows, rows_at(rows, second_read), query);
    for (std::size_t i = 0; i < second_read.size(); ++i)
      compared.emplace_back(second_read[i].position, second_distances[i]);
    std::sort(compared.begin(), compared.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  std::vector<float> distances;
  distances.reserve(compared.size());
  for (const auto& entry : compared) distances.push_back(entry.second);
  NearestRows nearest = nearest_of(distances, k);
  for (std::size_t& position : nearest.positions) position = compared[position].first;
  return nearest;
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
    std::vector<Candidate> kept;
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
      if (low[i] <= limit) own.kept.push_back(Candidate{first + i, low[i], high[i]});
  });

  LowestHighs lowest_highs(k, {});
  for (const Picks& own : picks)
    for (double high : own.lowest_highs.items()) lowest_highs.offer(high);
  const double limit = limit_of(lowest_highs);
  std::vector<Candidate> candidates;
  for (const Picks& own : picks) {
    for (const Candidate& candidate : own.kept)
      if (candidate.low <= limit) candidates.push_back(candidate);
  }
  // Candidates keep the order of `rows`, so equal distances still come in that order.
  std::sort(candidates.begin(), candidates.end(), listed_before);
  // Reading the rows left costs a call each; faulting them into the mapping would cost a fault
  // each and keep whole file pages around them in memory.
  return nearest_candidates(dim, read_rows, rows, candidates, query, k);
}

}  // namespace rag
