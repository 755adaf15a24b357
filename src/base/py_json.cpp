/*
 * Turns a JSON value into text by a recursive walk that appends to a single string, and leaves
 * parsing to Boost.JSON. dumps() starts the walk and dump() calls itself for array items and
 * object members, passing the same options down. String values and object keys both go through
 * append_string(), and doubles through float_repr(). Members are written in the order the object
 * holds them, without sorting.
 */
#include "base/py_json.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rag::pyjson {
namespace {

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void dump(std::string& out, const boost::json::value& v, const DumpOptions& o) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      // Finite numbers are written as digits either way; allow_nan matters only for NaN and the
      // infinities.
      out += o.allow_nan || std::isfinite(v.get_double()) ? float_repr(v.get_double()) : "null";
      break;
    case boost::json::kind::string:
      append_string(out, v.get_string(), o.ensure_ascii);
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += o.item_separator;
        first = false;
        dump(out, item, o);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += o.item_separator;
        first = false;
        append_string(out, kv.key(), o.ensure_ascii);
        out += o.key_separator;
        dump(out, kv.value(), o);
      }
      out += '}';
      break;
    }
  }
}

//! Length of the valid UTF-8 sequence at the start of bytes (no overlong form, no surrogate,
//! nothing above U+10FFFF), or 0 when none starts there. Inline, because texts written whole
//! (the keyword index file) are mostly Chinese.
inline std::size_t valid_sequence_length(std::string_view bytes) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // False past the end, so a sequence cut off by the end of the text is refused. The bounds are
  // narrowed only for the second byte, where overlong forms, surrogates and too large values show.
  const auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < bytes.size() && at(k) >= low && at(k) <= high;
  };
  // Read without a length check: bytes must not be empty, which append_string() ensures by calling
  // only while i is inside the text.
  const unsigned char lead = at(0);
  // 0xC0 and 0xC1 could start only overlong forms, so they fall through to 0, as stray
  // continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate, as ED A0 80 is U+D800.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continues(1, low, high) && continues(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
    // U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  // Start of the run that needs no change and is not yet copied. flush() copies it in one piece
  // when a replacement is due, and plain_start must then move past the replaced bytes or they
  // would be written twice. For a"b, flush copies a, the escape follows, plain_start becomes 2 and
  // the last flush copies b.
  std::size_t plain_start = 0;
  auto flush = [&](std::size_t upto) { out.append(text.data() + plain_start, upto - plain_start); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Written as it is: a valid sequence when no escapes are asked for.
      if (const std::size_t length = ensure_ascii ? 0 : valid_sequence_length(text.substr(i))) {
        i += length;
        continue;
      }
      std::size_t end = i;
      const char32_t cp = utf8::decode_next(text, end);
      // A byte that starts no valid sequence decodes as U+FFFD from one byte: it is written as
      // U+FFFD, so that the text is valid UTF-8 whatever the input held.
      const bool invalid = end - i == 1;
      if (ensure_ascii) {
        flush(i);
        if (cp >= 0x10000) {
          // Four hex digits cannot hold these code points, so they are split into a surrogate
          // pair: U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
          const char32_t v = cp - 0x10000;
          append_hex4(out, 0xD800 + (v >> 10));
          append_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_hex4(out, cp);
        }
        plain_start = end;
      } else if (invalid) {
        flush(i);
        utf8::append(out, cp);
        plain_start = end;
      }
      i = end;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      default:
        break;
    }
    if (esc) {
      flush(i);
      out += esc;
      plain_start = i + 1;
    } else if (c < 0x20) {
      flush(i);
      append_hex4(out, c);
      plain_start = i + 1;
    }
    ++i;
  }
  flush(text.size());
  out += '"';
}

std::string dumps(const boost::json::value& value, const DumpOptions& options) {
  std::string out;
  dump(out, value, options);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double; the
  // code below only places the point.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX"
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto epos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 15 are written out, others in scientific form, as Python does: 0.0001 but
  // 1e-05.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char ebuf[16];
    // At least two exponent digits, so 1e-05 but 1e+100.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    out += "0.";
    // 0.00012 has digits 12 and exponent -4, hence three zeros after the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // All digits lie before the point: 1200 has digits 12 and exponent 3, so int_len is 4 and two
    // zeros are added, giving 1200.0.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // 12.5 has digits 125 and exponent 1, so two digits go before the point.
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // The largest double has 309 digits before the point, so with sign and point there is room for
  // 200 decimals; snprintf cuts off anything longer.
  char buf[512];
  // The printed decimal does the rounding, on the value as stored: to two places, 0.125 is an
  // exact tie and gives 0.12, while 2.675 is stored slightly lower and gives 2.67.
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  return std::strtod(buf, nullptr);
}

// Boost.JSON reads 12 as an integer and 12.0 as a double, so the .0 from float_repr() keeps a
// number's kind across dumps() and loads(). NaN and Infinity are not accepted under its default
// options.
boost::json::value loads(std::string_view text) { return boost::json::parse(text); }

}  // namespace rag::pyjson
