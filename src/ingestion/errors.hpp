// Error codes with their dispositions, and the failure kinds that carry a code.
#pragma once

#include <map>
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

//! The six codes with fixed dispositions.
extern const std::map<std::string, Disposition, std::less<>> DISPOSITIONS;

//! The disposition of a code; absent, empty or unknown codes get the default (retryable).
Disposition disposition_for(const std::optional<std::string>& code);

//! A failure that may carry an error code the client can classify.
class CodedError : public std::runtime_error {
 public:
  CodedError(const std::string& message, std::optional<std::string> code)
      : std::runtime_error(message), error_code_(std::move(code)) {}
  const std::optional<std::string>& error_code() const { return error_code_; }

 private:
  std::optional<std::string> error_code_;
};

//! A stage failure with a message and an optional code.
class PipelineError : public CodedError {
 public:
  explicit PipelineError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : CodedError(message, std::move(code)) {}
};

//! A stage dependency that is not configured; same shape as PipelineError, separate kind.
class StageConfigError : public CodedError {
 public:
  explicit StageConfigError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : CodedError(message, std::move(code)) {}
};

//! The code of any failure that carries one, nullopt for all others.
std::optional<std::string> error_code_of(const std::exception& error);

}  // namespace rag
