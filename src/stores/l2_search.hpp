// Exact Euclidean search over an in-memory single-precision matrix: distances for chosen rows
// (vectorised when the processor allows, spread over the cores for large sets) and the
// selection of the k nearest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rag {

//! Euclidean distances (not squared), in single precision, between `query` and each listed row
//! of a row-major matrix with `dim` columns; out[i] belongs to rows[i].
void l2_distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                  const float* query, std::span<float> out);

//! Positions of the k smallest distances, ascending; equal distances keep their input order.
std::vector<std::size_t> smallest_k(std::span<const float> distances, std::size_t k);

//! Squared distance, eight lanes in plain single precision: runs on any processor.
float squared_l2_portable(const float* a, const float* b, std::size_t dim);
//! Squared distance with AVX2 and FMA; call only where cpu_has_avx2_fma() holds.
float squared_l2_avx2(const float* a, const float* b, std::size_t dim);
//! True when the processor offers AVX2 and FMA, so the vectorised kernel is the one in use.
bool cpu_has_avx2_fma();

}  // namespace rag
