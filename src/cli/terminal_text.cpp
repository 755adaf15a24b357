#include "cli/terminal_text.hpp"

#include "base/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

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

std::size_t cells_of(std::u32string_view cps) {
  std::size_t width = 0;
  for (char32_t cp : cps) width += cells(cp);
  return width;
}

//! The characters, made safe, as UTF-8.
std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) utf8::append(out, safe(cp));
  return out;
}

//! The longest start of the characters in at most width cells.
std::u32string_view first_cells(std::u32string_view cps, std::size_t width) {
  std::size_t used = 0, count = 0;
  while (count < cps.size() && used + cells(cps[count]) <= width) used += cells(cps[count++]);
  return cps.substr(0, count);
}

//! The longest end of the characters in at most width cells.
std::u32string_view last_cells(std::u32string_view cps, std::size_t width) {
  std::size_t used = 0, first = cps.size();
  while (first > 0 && used + cells(cps[first - 1]) <= width) used += cells(cps[--first]);
  return cps.substr(first);
}

//! The characters in at most width cells: whole when they fit, else their start and their end
//! (the extension of a file name) around "…".
std::string cut_middle(std::u32string_view cps, std::size_t width) {
  if (cells_of(cps) <= width) return encode(cps);
  if (width == 0) return "";
  const std::size_t head = (width - 1) / 2;
  return encode(first_cells(cps, head)) + std::string(kEllipsis) + encode(last_cells(cps, width - 1 - head));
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

std::string fit_path(std::string_view path, std::size_t width) {
  if (display_width(path) <= width) return fit_width(path, width);
  if (width == 0) return "";
  const std::u32string cps = utf8::decode(path);
  const std::size_t slash = cps.rfind(U'/');
  const std::u32string folder = slash == std::u32string::npos ? U"" : cps.substr(0, slash + 1);
  const std::u32string name = cps.substr(folder.size());
  const std::size_t folder_width = cells_of(folder);
  const std::size_t name_width = cells_of(name);
  // The whole name fits: as much of the folder's end as the rest of the line holds.
  if (name_width < width)
    return std::string(kEllipsis) + encode(last_cells(folder, width - 1 - name_width)) + encode(name);
  // The name alone is too wide: a little of the folder's end, then the name cut in its middle.
  const std::size_t folder_room = std::min(folder_width, width / 4);
  if (folder_room == 0) return cut_middle(name, width);
  return std::string(kEllipsis) + encode(last_cells(folder, folder_room)) + cut_middle(name, width - 1 - folder_room);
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
