// How much the mutation fuzz tests try. A time budget: a minute under AddressSanitizer, a few
// seconds in other builds, RAG_FUZZ_SECONDS overriding both. An input count: the same inputs in
// every build, so that a failing run fails again wherever it is repeated; RAG_FUZZ_ITERATIONS
// overrides it.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace rag::test {

// GCC names an AddressSanitizer build with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline double fuzz_seconds() {
  if (const char* env = std::getenv("RAG_FUZZ_SECONDS")) return std::atof(env);
  return kUnderAddressSanitizer ? 60 : 4;
}

inline std::size_t fuzz_iterations(std::size_t default_count) {
  if (const char* env = std::getenv("RAG_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
  return default_count;
}

}  // namespace rag::test
