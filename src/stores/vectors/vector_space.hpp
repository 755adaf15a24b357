// The embedding model and vector length that a vector store's vectors come from, and the
// refusal raised when a search or a write would mix them with vectors of another model.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace rag {

//! The model recorded for a store built before stores recorded their model, when the configured
//! model cannot have built it (its vector length differs).
inline constexpr const char* kUnknownModel = "unknown";

struct VectorSpace {
  std::string model;                //!< the embedding model's name as configured
  std::optional<std::int64_t> dim;  //!< the vector length; nullopt when not known or not configured
};

//! Vectors of another model or length than the store's; the message names both and the way out.
class VectorSpaceMismatch : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! Why a store of space `stored` cannot serve the configured space, or nullopt when it can. A
//! store without vectors serves any model; a configured length left out is not compared.
std::optional<std::string> space_conflict(const VectorSpace& stored, const VectorSpace& configured);

}  // namespace rag
