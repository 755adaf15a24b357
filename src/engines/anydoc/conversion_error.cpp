/*
 * Maps each failure kind to a fixed name that callers can rely on.
 */
#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::encrypted:
      return "encrypted";
    case FailureKind::unsupported:
      return "unsupported";
    case FailureKind::damaged:
      return "damaged";
    case FailureKind::missing_part:
      return "missing_part";
    case FailureKind::safety_limits:
      return "safety_limits";
    case FailureKind::needs_ocr:
      return "needs_ocr";
    case FailureKind::other:
      return "other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled kind.
  return "other";
}

}  // namespace rag::anydoc
