/*
 * Maps failure codes to their dispositions and reads the code out of a caught exception, with
 * defaults where either is missing.
 */
#include "ingestion/errors.hpp"

namespace rag {

const std::map<std::string, Disposition, std::less<>> DISPOSITIONS = {
    {"parse_local_failed", {true, false}},
    {"parse_local_unsupported", {false, true}},
    {"ocr_not_configured", {false, true}},
    {"ocr_invalid_key", {false, true}},
    {"ocr_page_failed", {true, false}},
    {"embedding_not_configured", {false, true}},
};

Disposition disposition_for(const std::optional<std::string>& code) {
  if (!code || code->empty()) return {};
  const auto it = DISPOSITIONS.find(*code);
  return it == DISPOSITIONS.end() ? Disposition{} : it->second;
}

// The pointer form of dynamic_cast yields null for a foreign type instead of throwing, so such
// errors end as nullopt.
std::optional<std::string> error_code_of(const std::exception& error) {
  if (const auto* coded = dynamic_cast<const CodedError*>(&error)) return coded->error_code();
  return std::nullopt;
}

}  // namespace rag
