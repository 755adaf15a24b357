#include "ingestion/parser/image_placeholder.hpp"

#include "base/regex.hpp"
#include "base/split.hpp"
#include "base/utf8.hpp"

namespace rag {
namespace {

// A text that is, as a whole, one placeholder; group 1 the alternative text, group 2 the address.
const Regex& placeholder_re() {
  static const Regex re(R"(^\s*!\[([^\]]*)\]\(([^)]*)\)\s*$)");
  return re;
}

// Last component of a slash-separated path, ignoring empty and "." components; "" when none.
std::string_view base_name(std::string_view address) {
  std::string_view last;
  for (const std::string_view part : split_at(address, "/")) {
    if (!part.empty() && part != ".") last = part;
  }
  return last;
}

}  // namespace

std::string normalize_image_placeholder(std::string_view placeholder_text, std::string_view paper_id) {
  std::string unchanged(placeholder_text);
  if (placeholder_text.empty()) return unchanged;
  const auto m = placeholder_re().search(placeholder_text);
  if (!m) return unchanged;
  const std::string address = utf8::trim(m->group(2));
  if (address.empty()) return unchanged;
  const std::string prefix = "images/" + std::string(paper_id) + "/";
  if (address.starts_with(prefix) || address == prefix.substr(0, prefix.size() - 1)) return unchanged;
  const std::string_view base = base_name(address);
  if (base.empty()) return unchanged;
  return "![" + std::string(m->group(1)) + "](" + prefix + std::string(base) + ")";
}

std::string extract_image_url(std::string_view placeholder_text) {
  if (placeholder_text.empty()) return "";
  const std::string trimmed = utf8::trim(placeholder_text);
  const auto m = placeholder_re().search(trimmed);
  return m ? utf8::trim(m->group(2)) : "";
}

}  // namespace rag
