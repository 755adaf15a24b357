// Test failures show an error code by its stored text rather than as raw bytes.
#pragma once

#include "pipeline_types/errors.hpp"

#include <ostream>

namespace rag {

inline void PrintTo(ErrorCode code, std::ostream* out) { *out << error_code_text(code); }

}  // namespace rag
