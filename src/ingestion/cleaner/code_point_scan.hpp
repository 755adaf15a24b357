// Reading UTF-8 text one code point at a time, for the cleaner's hand-written scans.
#pragma once

#include "base/utf8.hpp"

#include <string_view>

namespace rag::cleaning {

//! The code point starting at byte i and its byte width; an invalid byte reads as U+FFFD, width 1.
inline char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& width) {
  const auto b = static_cast<unsigned char>(text[i]);
  width = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (width == 1) return b < 0x80 ? b : 0xFFFD;
  if (i + width > text.size()) {
    width = 1;
    return 0xFFFD;
  }
  const std::u32string cp = utf8::decode(text.substr(i, width));
  if (cp.size() != 1) width = 1;
  return cp.front();
}

}  // namespace rag::cleaning
