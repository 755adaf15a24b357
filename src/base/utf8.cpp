/*
 * Converts between UTF-8 and code points and cuts text at code point edges. Forward decoding goes
 * through next, which takes a byte index and moves it on. An invalid sequence yields U+FFFD and
 * uses up one byte, so the loops advance on any input and length, slice and decode count alike.
 * The functions that work from the end step back over continuation bytes instead.
 */
#include "base/utf8.hpp"

namespace rag::utf8 {
namespace {

// Decodes one code point at text[i], advancing i; invalid sequences give U+FFFD and one byte.
char32_t next(std::string_view text, std::size_t& i) {
  // Callers must make sure that i is below text.size().
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    // The smallest code point that needs this length. Anything below is an overlong form: C0 80
    // would give 0 and is refused further down.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // A stray continuation byte, or a byte from F8 up, which starts no sequence.
    ++i;
    return 0xFFFD;
  }
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// True when decoding from the start of text surely passes through byte p: p is no continuation
// byte, or none of the three bytes before it could start a sequence that p continues (an
// invalid sequence advances by one byte, so decoding reaches every byte that starts one).
bool is_boundary(std::string_view text, std::size_t p) {
  if (!is_continuation(static_cast<unsigned char>(text[p]))) return true;
  for (std::size_t back = 1; back <= 3 && back <= p; ++back)
    if (!is_continuation(static_cast<unsigned char>(text[p - back]))) return false;
  return true;
}

}  // namespace

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so this is enough room.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    next(text, i);
    ++n;
  }
  return n;
}

// Moves start back to the previous sure boundary and decodes the tail again, until it holds count
// code points or start reaches 0. Index 0 always counts as a boundary, so the inner loop ends
// there at the latest.
std::u32string decode_last(std::string_view text, std::size_t count) {
  std::u32string tail;
  std::size_t start = text.size();
  while (start > 0 && tail.size() < count) {
    do --start;
    while (!is_boundary(text, start));
    tail = decode(text.substr(start));
  }
  // One step back can add several code points: for "a" followed by two bytes 80 and count 1, start
  // goes straight to 0 and the tail holds three, of which the first two are dropped.
  if (tail.size() > count) tail.erase(0, tail.size() - count);
  return tail;
}

std::size_t byte_offset(std::string_view text, std::size_t cp_index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < cp_index && i < text.size(); ++n) next(text, i);
  return i;
}

std::string slice(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t b = byte_offset(text, start);
  if (end == std::string::npos) return std::string(text.substr(b));
  if (end <= start) return {};
  // Goes on from b, so the text before start is not decoded twice.
  std::size_t e = b;
  for (std::size_t n = start; n < end && e < text.size(); ++n) next(text, e);
  return std::string(text.substr(b, e - b));
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {
// Byte length of the code point that ends at text[end-1].
std::size_t last_cp_start(std::string_view text, std::size_t end) {
  // The result is a start index, found by stepping back over at most three continuation bytes. end
  // must be at least 1.
  std::size_t s = end - 1;
  while (s > 0 && is_continuation(static_cast<unsigned char>(text[s])) && end - s < 4) --s;
  return s;
}
}  // namespace

std::string trim_left(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // j looks ahead, so i moves only past code points known to be white space.
    std::size_t j = i;
    if (!is_space(next(text, j))) break;
    i = j;
  }
  return std::string(text.substr(i));
}

std::string trim_right(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t s = last_cp_start(text, end);
    std::size_t j = s;
    const char32_t cp = next(text, j);
    // If decoding from s does not stop exactly at end, the last bytes are malformed; they are no
    // white space and are kept.
    if (j != end || !is_space(cp)) break;
    end = s;
  }
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) { return trim_left(trim_right(text)); }

char32_t decode_next(std::string_view text, std::size_t& i) { return next(text, i); }

std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is in range because text is longer than max_bytes. "é" with a limit of 1 steps back
  // to 0 and gives an empty prefix.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t before = i;
    const char32_t cp = next(text, i);
    // A genuine U+FFFD is the three bytes EF BF BD, while a decoding error moves i by one, so the
    // length tells them apart.
    if (cp == 0xFFFD && !(b0 == 0xEF && i - before == 3)) return false;
  }
  return true;
}

}  // namespace rag::utf8
