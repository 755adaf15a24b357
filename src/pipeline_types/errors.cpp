/*
 * Maps between optional codes, their texts and their dispositions through the ERROR_CODES table,
 * with UNCODED_DISPOSITION as the answer when there is no code.
 */
#include "pipeline_types/errors.hpp"

namespace rag {

std::optional<std::string> error_code_text(const std::optional<ErrorCode>& code) {
  if (!code) return std::nullopt;
  return std::string(error_code_text(*code));
}

std::optional<ErrorCode> parse_error_code(std::string_view text) {
  // The match is exact, including case.
  for (const ErrorCodeEntry& entry : ERROR_CODES)
    if (entry.text == text) return entry.code;
  return std::nullopt;
}

Disposition disposition_for(const std::optional<ErrorCode>& code) {
  return code ? disposition_of(*code) : UNCODED_DISPOSITION;
}

Disposition disposition_for_text(std::string_view text) {
  const std::optional<ErrorCode> known = parse_error_code(text);
  // Empty, a failure's own words, ragctl's codes for files never imported: none is a pipeline code.
  if (!known) return UNCODED_DISPOSITION;
  return disposition_of(*known);
}

std::optional<ErrorCode> error_code_of(const std::exception& error) {
  // The cast finds any class derived from CodedError, provided the caller kept a reference to the
  // original exception; a sliced copy loses its code.
  if (const auto* coded = dynamic_cast<const CodedError*>(&error)) return coded->error_code();
  return std::nullopt;
}

}  // namespace rag
