/*
 * Reads strings straight from the source text. string returns a view into that text when no escape
 * occurs; otherwise it copies the plain part to decoded_ and lets decode finish there. Both find
 * the next byte of interest through kPlainEnd. A failed take leaves the position alone, but a
 * failed string or decode may leave it partway through.
 */
#include "stores/keyword/json_layout_reader.hpp"

#include "base/hex_digit.hpp"
#include "base/utf8.hpp"

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace rag {

namespace {

// The unsigned type matters: bytes from 0x80 up, as in multi-byte UTF-8, count as plain and not as
// control characters.
bool is_plain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

//! The first byte in [p, end) that ends a run of plain string text: a quote, a backslash or a
//! control character (which JSON allows only escaped); end when there is none.
const char* plain_end_portable(const char* p, const char* end) {
  while (p < end && is_plain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

__attribute__((target("avx2"))) const char* plain_end_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1f);
  // Loads only while 32 bytes remain, so nothing past end is read; the portable loop takes the
  // rest.
  for (; end - p >= 32; p += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // AVX2 has no unsigned byte comparison, so a maximum stands in: 0x0A becomes 0x1F and matches,
    // while 0x41 stays 0x41 and does not.
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, last_control), last_control);
    const __m256i stops =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)), control);
    // Bit i stands for byte i, so the trailing zeros give the first stop: a mask of binary 1000
    // means p + 3.
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops))) return p + std::countr_zero(mask);
  }
  return plain_end_portable(p, end);
}

using PlainEnd = const char* (*)(const char*, const char*);

PlainEnd choose_plain_end() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? plain_end_avx2 : plain_end_portable;
}

// Chosen once at start-up, so the AVX2 version is called only where the processor supports it.
const PlainEnd kPlainEnd = choose_plain_end();

}  // namespace

bool JsonLayoutReader::take(std::string_view literal) {
  if (static_cast<std::size_t>(end_ - at_) < literal.size() || std::memcmp(at_, literal.data(), literal.size()) != 0)
    return false;
  at_ += literal.size();
  return true;
}

bool JsonLayoutReader::at_end() const {
  for (const char* p = at_; p < end_; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

bool JsonLayoutReader::string(std::string_view& out) {
  if (!take("\"")) return false;
  const char* stop = kPlainEnd(at_, end_);
  if (stop == end_) return false;
  if (*stop == '"') {
    out = std::string_view(at_, static_cast<std::size_t>(stop - at_));
    at_ = stop + 1;
    return true;
  }
  decoded_.assign(at_, stop);
  // Left on the stopping byte, not past it, so that decode handles the backslash or rejects the
  // control character.
  at_ = stop;
  return decode(out);
}

bool JsonLayoutReader::decode(std::string_view& out) {
  const auto code_unit = [this](std::uint32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(*at_++);
      if (digit < 0) return false;
      // Builds the value from the high digit down: 00e9 gives 14 * 16 + 9 = 233.
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  for (;;) {
    const char* stop = kPlainEnd(at_, end_);
    decoded_.append(at_, stop);
    if (stop == end_) return false;
    at_ = stop + 1;
    if (*stop == '"') {
      out = decoded_;
      return true;
    }
    // A stop that is neither quote nor backslash is a raw control character, and a backslash needs
    // a byte after it.
    if (*stop != '\\' || at_ == end_) return false;
    switch (*at_++) {
      case '"':
        decoded_ += '"';
        break;
      case '\\':
        decoded_ += '\\';
        break;
      case '/':
        decoded_ += '/';
        break;
      case 'b':
        decoded_ += '\b';
        break;
      case 'f':
        decoded_ += '\f';
        break;
      case 'n':
        decoded_ += '\n';
        break;
      case 'r':
        decoded_ += '\r';
        break;
      case 't':
        decoded_ += '\t';
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!code_unit(unit)) return false;
        if (unit >= 0xD800 && unit < 0xDC00) {
          // A high surrogate: only a low one may follow.
          std::uint32_t low = 0;
          if (!take("\\u") || !code_unit(low) || low < 0xDC00 || low >= 0xE000) return false;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          // A low surrogate with no high one before it encodes no character.
          return false;
        }
        utf8::append(decoded_, static_cast<char32_t>(unit));
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace rag
