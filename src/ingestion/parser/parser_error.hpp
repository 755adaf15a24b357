// The failure kind of the local parsing channel: a message and a code the orchestrator reads.
#pragma once

#include "ingestion/errors.hpp"

#include <string>

namespace rag {

class ParserError : public CodedError {
 public:
  explicit ParserError(const std::string& message, std::string code = "parse_local_failed")
      : CodedError(message, std::move(code)) {}
};

}  // namespace rag
