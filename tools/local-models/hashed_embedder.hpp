// Deterministic local embeddings: the text's features hashed into a fixed number of signed
// buckets and L2-normalised, so that texts sharing words or n-grams lie near each other.
#pragma once

#include <string_view>
#include <vector>

namespace rag::local_models {

//! A unit vector of the given dimension (an empty text gets the first axis).
std::vector<double> hashed_embedding(std::string_view text, std::size_t dimension);

}  // namespace rag::local_models
