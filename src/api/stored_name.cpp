#include "api/stored_name.hpp"

#include "base/ids.hpp"
#include "base/utf8.hpp"

namespace rag::api {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// name cut to at most budget bytes at a code point boundary; an extension (from the last
// dot) that takes at most half the budget is kept whole.
std::string shortened(std::string_view name, std::size_t budget) {
  if (name.size() <= budget) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (extension.size() > budget / 2) return std::string(utf8::prefix_within(name, budget));
  return std::string(utf8::prefix_within(name.substr(0, dot), budget - extension.size())) + std::string(extension);
}

}  // namespace

std::string_view last_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string clean_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = utf8::decode_next(name, i);
    if (!is_control(cp)) utf8::append(out, cp);
  }
  return out;
}

std::string stored_file_name(std::string_view name) {
  const std::string prefix = ids::uuid4_hex().substr(0, 12) + "_";
  return prefix + shortened(clean_file_name(last_component(name)), kMaxFileNameBytes - prefix.size());
}

}  // namespace rag::api
