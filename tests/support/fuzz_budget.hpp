// How long the mutation fuzz tests run: a minute under AddressSanitizer, a few seconds in other
// builds; RAG_FUZZ_SECONDS overrides both.
#pragma once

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

}  // namespace rag::test
