// Exact Euclidean search over an in-memory single-precision matrix: distances for chosen rows
// (vectorised when the processor allows, spread over the cores for large sets, several queries in
// one pass) and the selection of the k nearest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rag {

//! Euclidean distances (not squared), in single precision, between `query` and each listed row
//! of a row-major matrix with `dim` columns; out[i] belongs to rows[i].
void l2_distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows, const float* query,
                  std::span<float> out);

//! The same distances for several queries in one pass over the rows: each row is read from
//! memory once for all of them. outs[q][i] belongs to queries[q] and rows[i]; every out holds
//! rows.size() floats.
void l2_distances_batch(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                        std::span<const float* const> queries, std::span<float* const> outs);

//! Positions of the k smallest distances, ascending; equal distances keep their input order.
std::vector<std::size_t> smallest_k(std::span<const float> distances, std::size_t k);

//! Squared distance, eight lanes in plain single precision: runs on any processor.
float squared_l2_portable(const float* a, const float* b, std::size_t dim);
//! Squared distance with AVX2 and FMA; call only where cpu_has_avx2_fma() holds.
float squared_l2_avx2(const float* a, const float* b, std::size_t dim);
//! Squared distances from one row to each query with AVX-512, each the AVX2 kernel's result to
//! the last bit; call only where cpu_has_avx512() holds.
void squared_l2_many_avx512(const float* row, std::span<const float* const> queries, std::size_t dim, float* sums);
//! True when the processor offers AVX2 and FMA, so a vectorised kernel is the one in use.
bool cpu_has_avx2_fma();
//! True when the processor offers AVX-512 (F and DQ) besides, so the 512-bit kernel is in use.
bool cpu_has_avx512();

}  // namespace rag
