// One block of the parse product: the unit the parsing layer hands to the chunker.
// bbox is in thousandths of the page, origin top-left, y downwards; present on local blocks only.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace rag {

struct ContentBlock {
  std::string type;                           //!< "text", "title", "caption" or "table"
  std::string text;                           //!< lines joined by "\n"; table cells by " | "
  std::optional<std::array<double, 4>> bbox;  //!< [x0, y0, x1, y1]
  int page_idx = 0;                           //!< 0-based page
  std::optional<int> text_level;              //!< "title" blocks only: 1 top-level, 2 other

  //! The block as a JSON map, optional keys left out when absent.
  boost::json::object to_json() const;
  //! Reads a block from a JSON map (a content_list.json entry); missing keys take defaults.
  static ContentBlock from_json(const boost::json::object& object);
};

using ContentList = std::vector<ContentBlock>;

}  // namespace rag
