// Splitting a text at every occurrence of a separator, as Python's str.split(sep) does.
#pragma once

#include <string_view>
#include <vector>

namespace rag {

//! The pieces between separators, empty ones included; a text without the separator is one piece.
inline std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t cut = text.find(separator); cut != std::string_view::npos; cut = text.find(separator, start)) {
    pieces.push_back(text.substr(start, cut - start));
    start = cut + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace rag
