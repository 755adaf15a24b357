/*
 * Turns the UTF-16LE text of binary documents into UTF-8, joining surrogate pairs and dropping an
 * odd last byte.
 */
#include "engines/anydoc/byte_view.hpp"

#include "base/utf8.hpp"

namespace rag::anydoc {

std::string utf16le_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    char32_t unit = static_cast<std::uint8_t>(raw[i]) | (static_cast<std::uint8_t>(raw[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < raw.size()) {
      char32_t low = static_cast<std::uint8_t>(raw[i + 2]) | (static_cast<std::uint8_t>(raw[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    utf8::append(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
  }
  return out;
}

}  // namespace rag::anydoc
