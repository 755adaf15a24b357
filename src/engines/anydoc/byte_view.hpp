// Bounds-checked little-endian reads from binary document structures; a read past the end is damage.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {

class ByteView {
 public:
  explicit ByteView(std::string_view data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  std::string_view data() const { return data_; }
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(bytes(at, 1)[0]); }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(read_le(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(read_le(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return read_le(at, 8); }
  double f64(std::size_t at) const {
    std::uint64_t bits = u64(at);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  //! count bytes from at; throws damaged when they are not all there.
  std::string_view bytes(std::size_t at, std::size_t count) const {
    if (at > data_.size() || count > data_.size() - at) {
      throw ConversionError(FailureKind::damaged, "a binary structure runs past the end of its data");
    }
    return data_.substr(at, count);
  }

 private:
  std::uint64_t read_le(std::size_t at, std::size_t width) const {
    std::string_view raw = bytes(at, width);
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | static_cast<std::uint8_t>(raw[i - 1]);
    return value;
  }

  std::string_view data_;
};

//! UTF-8 of count UTF-16LE code units (unpaired surrogates become U+FFFD).
std::string utf16le_to_utf8(std::string_view raw);

}  // namespace rag::anydoc
