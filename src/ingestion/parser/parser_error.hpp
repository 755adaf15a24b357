// The failure kinds of the local parsing channel: a message and a code the orchestrator reads.
#pragma once

#include "pipeline_types/errors.hpp"

#include <string>

namespace rag {

class ParserError : public CodedError {
 public:
  explicit ParserError(const std::string& message, ErrorCode code = ErrorCode::kParseLocalFailed)
      : CodedError(message, code) {}
};

//! A PDF that opens only with a user password, which the service never has: no channel can read it.
class PasswordProtectedPdf : public ParserError {
 public:
  PasswordProtectedPdf() : ParserError("PDF 已加密或带密码保护") {}
};

}  // namespace rag
