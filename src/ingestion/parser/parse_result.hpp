// The parse product that the parsing layer exports: Markdown, content blocks and page count.
#pragma once

#include "pipeline_types/content_block.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace rag {

struct ParseResult {
  std::string backend;  //!< "pdfinspector" (local channel) or "ocr" (cloud channel)
  std::string markdown;
  ContentList content_list;
  int page_count = 0;
  boost::json::object quality_flags;  //!< backend-private information
};

}  // namespace rag
