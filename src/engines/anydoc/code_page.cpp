/*
 * Decodes legacy text to UTF-8 through iconv, with one conversion loop behind two policies. Strict
 * decoding gives up at the first bad sequence, which lets a caller test whether bytes fit an
 * encoding. Code page decoding replaces bad bytes and falls back to CP1252 when iconv does not
 * know the page.
 */
#include "engines/anydoc/code_page.hpp"

#include <iconv.h>

#include <cerrno>

namespace rag::anydoc {
namespace {

// Converts as much as possible; on an invalid sequence either stops (strict) or emits U+FFFD and skips a byte.
std::optional<std::string> convert(std::string_view bytes, const char* charset, bool strict) {
  iconv_t cd = iconv_open("UTF-8", charset);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's error value
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool ok = true;
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // E2BIG only means that the buffer is full; iconv has already advanced the input, so the loop
    // goes on. Other errors are invalid sequences or one cut off at the end.
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    if (strict) {
      ok = false;
      break;
    }
    out += "\xEF\xBF\xBD";
    // Skipping one byte guarantees progress, and the reset below returns the converter to its
    // initial state before it resumes.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decode_strict(std::string_view bytes, const char* charset) {
  return convert(bytes, charset, true);
}

std::string decode_code_page(std::string_view bytes, int code_page) {
  std::string name;
  switch (code_page) {
    case 65001:
      name = "UTF-8";
      break;
    case 10000:
      name = "MACINTOSH";
      break;
    case 20127:
      name = "ASCII";
      break;
    case 936:
      // GB18030 extends code page 936, so text of that page decodes the same way.
      name = "GB18030";
      break;
    case 1200:
      name = "UTF-16LE";
      break;
    default:
      // 1251 becomes "CP1251"; zero and negative numbers mean 1252, so the 0 of an unknown charset
      // can be passed straight in.
      name = "CP" + std::to_string(code_page > 0 ? code_page : 1252);
  }
  auto decoded = convert(bytes, name.c_str(), false);
  if (!decoded) decoded = convert(bytes, "CP1252", false);
  return decoded.value_or(std::string());
}

int code_page_of_charset(int charset) {
  switch (charset) {
    case 0:
      return 1252;
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 130:
      return 1361;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;
  }
}

}  // namespace rag::anydoc
