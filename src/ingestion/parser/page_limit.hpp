// The page count limit: read from the document's page tree before any page is parsed, so that
// a file of many thousand pages is refused at the cost of reading its trailer.
#pragma once

#include "ingestion/parser/parser_error.hpp"

#include <string>

namespace rag {

//! A file crossed a limit that bounds the memory or time of its parse; no channel takes it over.
class ParseLimitExceeded : public ParserError {
 public:
  explicit ParseLimitExceeded(const std::string& message) : ParserError(message, ErrorCode::kLimitExceeded) {}
};

//! Throws ParseLimitExceeded, naming the setting `setting`, when the page tree of the PDF at
//! path declares more than max_pages pages. A file that cannot be read passes: the parse
//! itself reports what is wrong with it. Blocking.
void check_page_limit(const std::string& path, long long max_pages, const std::string& setting);

}  // namespace rag
