#include "cli/terminal_text.hpp"

#include "base/utf8.hpp"

#include <utf8proc.h>

namespace rag::cli {

namespace {

constexpr std::string_view kEllipsis = "…";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

//! The character as it is shown: controls as "?".
char32_t safe(char32_t cp) { return is_control(cp) ? U'?' : cp; }

std::size_t cells(char32_t cp) {
  if (is_control(cp)) return 1;
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return width < 0 ? 1 : static_cast<std::size_t>(width);
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += cells(utf8::decode_next(text, i));
  return width;
}

std::string fit_width(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) utf8::append(out, safe(utf8::decode_next(text, i)));
    return out;
  }
  if (width == 0) return "";
  std::string out;
  std::size_t used = 0;
  const std::size_t room = width - 1;  // the ellipsis takes one cell
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::decode_next(text, i);
    if (used + cells(cp) > room) break;
    used += cells(cp);
    utf8::append(out, safe(cp));
  }
  return out + std::string(kEllipsis);
}

std::string fit_width_keep_end(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return fit_width(text, width);
  if (width == 0) return "";
  const std::u32string cps = utf8::decode(text);
  std::size_t used = 0;
  std::size_t first = cps.size();  // the kept end starts here
  while (first > 0 && used + cells(cps[first - 1]) <= width - 1) used += cells(cps[--first]);
  std::string out(kEllipsis);
  for (std::size_t i = first; i < cps.size(); ++i) utf8::append(out, safe(cps[i]));
  return out;
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::string out = fit_width(text, width);
  out.append(width - display_width(out), ' ');
  return out;
}

std::vector<std::string> wrap_to_width(std::string_view text, std::size_t width) {
  std::vector<std::string> pieces(1);
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::decode_next(text, i);
    if (used + cells(cp) > width && used > 0) {
      pieces.emplace_back();
      used = 0;
    }
    used += cells(cp);
    utf8::append(pieces.back(), safe(cp));
  }
  return pieces;
}

}  // namespace rag::cli
