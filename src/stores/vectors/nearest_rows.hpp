// The k nearest of a set of matrix rows, exactly as a scan of every float row would find them,
// with the compact copy of the matrix read first: its intervals leave out every row that cannot be
// among the k, and exact distances are computed for the others only.
#pragma once

#include "stores/vectors/quantized_rows.hpp"
#include "stores/vectors/shared_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace rag {

struct NearestRows {
  std::vector<std::size_t> positions;  //!< into the rows given, nearest first
  std::vector<float> distances;        //!< Euclidean, aligned with positions
  std::size_t compared_exactly = 0;    //!< rows whose exact distance was computed
};

//! Reads the listed matrix rows (row numbers) into `out`, one after another, `dim` floats each;
//! called from several threads at once.
using ReadMatrixRows = std::function<void(std::span<const std::uint32_t> rows, float* out)>;

//! The result of smallest_k(distances, k) and those distances, where distances are l2_distances
//! from `query` to every listed row of the matrix (row-major, `dim` columns), to the last bit and
//! in the same order for equal distances. `quantized` describes the matrix's rows (unknown rows
//! are compared exactly). The rows left for exact comparison are read with `read_rows`; `matrix`
//! is read in place only when every row is compared.
NearestRows nearest_rows(const float* matrix, std::size_t dim, const QuantizedRows& quantized, SharedScan& scan,
                         const ReadMatrixRows& read_rows, std::span<const std::uint32_t> rows, const float* query,
                         std::size_t k);

}  // namespace rag
