// One fuzz input through the converter: every outcome must be Markdown or a classified failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engines/anydoc/anydoc.hpp"

namespace rag::anydoc {

//! Converts data (as CSV when it starts with a comma); aborts on a failure of the unclassified kind,
//! which means an unexpected exception escaped a reader.
inline void convert_fuzz_input(std::string_view data) {
  SafetyLimits limits;
  limits.max_decompressed_bytes = 64ull << 20;
  limits.max_cells = 200000;
  limits.time_budget = std::chrono::seconds(5);
  std::optional<std::string_view> format;
  if (!data.empty() && data[0] == ',') format = "csv";
  try {
    convert_document(data, format, limits);
  } catch (const ConversionError& e) {
    if (e.kind() == FailureKind::other) {
      std::fprintf(stderr, "unclassified failure: %s\n", e.what());
      std::abort();
    }
  }
}

}  // namespace rag::anydoc
