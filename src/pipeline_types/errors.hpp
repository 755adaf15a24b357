// Error codes with their stored texts and dispositions, and the failure kinds that carry a code.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rag {

//! What a failure code means for the orchestrator (retry) and the client (guidance).
struct Disposition {
  bool retryable = true;
  bool needs_config = false;
};

//! The codes a failing stage may carry; each has one fixed text (ERROR_CODES).
enum class ErrorCode {
  kParseLocalFailed,
  kParseLocalUnsupported,
  kOcrNotConfigured,
  kOcrInvalidKey,
  kOcrPageFailed,
  kEmbeddingNotConfigured,
  kLimitExceeded,
  kNoTextExtracted,
  kStorageFull,
};

struct ErrorCodeEntry {
  ErrorCode code;
  std::string_view text;  //!< as stored in the progress record, streamed and printed
  Disposition disposition;
};

//! Every code, in the order of the enumeration.
inline constexpr std::array<ErrorCodeEntry, 9> ERROR_CODES{{
    {ErrorCode::kParseLocalFailed, "parse_local_failed", {.retryable = true, .needs_config = false}},
    {ErrorCode::kParseLocalUnsupported, "parse_local_unsupported", {.retryable = false, .needs_config = true}},
    {ErrorCode::kOcrNotConfigured, "ocr_not_configured", {.retryable = false, .needs_config = true}},
    {ErrorCode::kOcrInvalidKey, "ocr_invalid_key", {.retryable = false, .needs_config = true}},
    {ErrorCode::kOcrPageFailed, "ocr_page_failed", {.retryable = true, .needs_config = false}},
    {ErrorCode::kEmbeddingNotConfigured, "embedding_not_configured", {.retryable = false, .needs_config = true}},
    // The file crossed a limit that bounds memory or time; the same file crosses it again.
    {ErrorCode::kLimitExceeded, "limit_exceeded", {.retryable = false, .needs_config = false}},
    // Every channel ran and no text came out; running them again gives nothing either.
    {ErrorCode::kNoTextExtracted, "no_text_extracted", {.retryable = false, .needs_config = false}},
    // A write found the disk full; a resume once space returns goes on from the failed stage.
    {ErrorCode::kStorageFull, "storage_full", {.retryable = false, .needs_config = false}},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < ERROR_CODES.size(); ++i)
        if (ERROR_CODES[i].code != static_cast<ErrorCode>(i)) return false;
      return true;
    }(),
    "ERROR_CODES lists every code once, in the order of the enumeration");

//! The disposition of a failure without a code, and of a code text that is none of ERROR_CODES
//! (a network failure, a time-out, anything unforeseen, ragctl's own codes): retryable, and
//! no configuration change helps.
inline constexpr Disposition UNCODED_DISPOSITION{.retryable = true, .needs_config = false};

//! The fixed text of a code.
constexpr std::string_view error_code_text(ErrorCode code) { return ERROR_CODES[static_cast<std::size_t>(code)].text; }

//! The fixed disposition of a code.
constexpr Disposition disposition_of(ErrorCode code) { return ERROR_CODES[static_cast<std::size_t>(code)].disposition; }

//! The text of a code that may be absent, as the progress record and the metrics take it.
std::optional<std::string> error_code_text(const std::optional<ErrorCode>& code);

//! The code a text names (read back from storage or a progress stream); none for any other text.
std::optional<ErrorCode> parse_error_code(std::string_view text);

//! The disposition of a failure's code; UNCODED_DISPOSITION for a failure without one.
Disposition disposition_for(const std::optional<ErrorCode>& code);

//! The disposition of a code read back as text; UNCODED_DISPOSITION when the text is empty or
//! not one of ERROR_CODES.
Disposition disposition_for_text(std::string_view text);

//! A failure that may carry an error code the client can classify.
class CodedError : public std::runtime_error {
 public:
  CodedError(const std::string& message, std::optional<ErrorCode> code)
      : std::runtime_error(message), error_code_(code) {}
  const std::optional<ErrorCode>& error_code() const { return error_code_; }

 private:
  std::optional<ErrorCode> error_code_;
};

//! A stage failure with a message and an optional code.
class PipelineError : public CodedError {
 public:
  explicit PipelineError(const std::string& message, std::optional<ErrorCode> code = std::nullopt)
      : CodedError(message, code) {}
};

//! A stage dependency that is not configured; same shape as PipelineError, separate kind.
class StageConfigError : public CodedError {
 public:
  explicit StageConfigError(const std::string& message, std::optional<ErrorCode> code = std::nullopt)
      : CodedError(message, code) {}
};

//! The code of any failure that carries one, nullopt for all others.
std::optional<ErrorCode> error_code_of(const std::exception& error);

}  // namespace rag
