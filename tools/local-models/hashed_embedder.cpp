/*
 * Spreads a text's features over the vector by hashing: one 64-bit hash picks both the coordinate
 * and the sign, and the weighted sums are then scaled to unit length.
 */
#include "hashed_embedder.hpp"

#include "text_features.hpp"

#include <cmath>
#include <cstdint>

namespace rag::local_models {

namespace {

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::vector<double> hashed_embedding(std::string_view text, std::size_t dimension) {
  std::vector<double> vector(dimension, 0.0);
  if (dimension == 0) return vector;
  for (const auto& feature : text_features(text)) {
    const std::uint64_t hash = fnv1a(feature.text);
    // The top bit decides the sign, so features that collide can cancel out as well as add up.
    const double sign = (hash >> 63) ? -1.0 : 1.0;
    vector[hash % dimension] += sign * feature.weight;
  }
  double norm = 0.0;
  for (double value : vector) norm += value * value;
  // Also reached when features cancel exactly; dividing by this norm would give NaN.
  if (norm == 0.0) {
    vector[0] = 1.0;
    return vector;
  }
  norm = std::sqrt(norm);
  for (double& value : vector) value /= norm;
  return vector;
}

}  // namespace rag::local_models
