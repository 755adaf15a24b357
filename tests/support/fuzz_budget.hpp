// How much the mutation fuzz tests try: an input count, the same inputs in every build, so that
// a failing run fails again wherever it is repeated; RAG_FUZZ_ITERATIONS overrides it.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace rag::test {

inline std::size_t fuzz_iterations(std::size_t default_count) {
  if (const char* env = std::getenv("RAG_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
  return default_count;
}

}  // namespace rag::test
