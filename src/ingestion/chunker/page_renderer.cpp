/*
 * Groups content blocks by page key and turns each into Markdown that split_elements can cut
 * again. render_pages walks the list and the lists nested one level in it, skips noise types and
 * has block_markdown render the rest by type. Renderings gather in an ordered map, so blocks of
 * one page need not be adjacent and keep their list order. Missing or null fields are tolerated,
 * but a text or page_idx of the wrong type throws and ends the whole call.
 */
#include "ingestion/chunker/page_renderer.hpp"

#include "base/split.hpp"
#include "base/utf8.hpp"
#include "ingestion/cleaner/line_noise.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string_view>

namespace rag {
namespace {

constexpr std::array<std::string_view, 7> kNoiseTypes = {"footer",      "header",      "aside_text",     "page_footer",
                                                         "page_header", "page_number", "page_aside_text"};
constexpr std::array<std::string_view, 2> kTitleTypes = {"title", "heading"};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A missing or non-string type reads as empty, which matches no noise or title type, so the block
// renders as plain text.
std::string_view type_of(const boost::json::object& block) {
  const auto* type = block.if_contains("type");
  return type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
}

std::string_view text_of(const boost::json::object& block) {
  const auto* text = block.if_contains("text");
  if (!text || text->is_null()) return {};
  if (!text->is_string()) throw std::runtime_error("content block text is not a string");
  return text->get_string();
}

std::int64_t page_key(const boost::json::object& block, std::size_t position) {
  const auto* page = block.if_contains("page_idx");
  if (!page || page->is_null()) return static_cast<std::int64_t>(position);
  if (page->is_int64()) return page->get_int64();
  if (page->is_uint64()) return static_cast<std::int64_t>(page->get_uint64());
  // A double counts as a page number only without a fractional part: 3.0 gives 3, while 2.5 falls
  // through to the throw.
  if (page->is_double() && page->get_double() == static_cast<double>(static_cast<std::int64_t>(page->get_double()))) {
    return static_cast<std::int64_t>(page->get_double());
  }
  throw std::runtime_error("content block page_idx is not a page number");
}

// Heading depth: text_level when set and non-zero, else level; an integer 1..6, else 2.
int heading_depth(const boost::json::object& block) {
  const auto* level = block.if_contains("text_level");
  // Only a missing, null or zero text_level lets level decide: text_level 0 with level 3 gives 3,
  // but text_level 7 with level 3 gives 2.
  const bool unset = !level || level->is_null() || (level->is_int64() && level->get_int64() == 0) ||
                     (level->is_uint64() && level->get_uint64() == 0) ||
                     (level->is_double() && level->get_double() == 0);
  if (unset) level = block.if_contains("level");
  if (level && level->is_int64() && level->get_int64() >= 1 && level->get_int64() <= 6) {
    return static_cast<int>(level->get_int64());
  }
  if (level && level->is_uint64() && level->get_uint64() >= 1 && level->get_uint64() <= 6) {
    return static_cast<int>(level->get_uint64());
  }
  return 2;
}

// Gives each non-blank line one pipe at either end, the shape split_elements takes for a row: "a |
// b" and "|| a | b |" both become "| a | b |". Blank lines are dropped because one would cut the
// table in two there.
std::string table_rows(std::string_view text) {
  std::string out;
  for (const std::string_view line : split_at(text, "\n")) {
    std::string row = utf8::trim(line);
    if (row.empty()) continue;
    const std::size_t first = row.find_first_not_of('|');
    const std::size_t last = row.find_last_not_of('|');
    row =
        first == std::string::npos ? std::string() : utf8::trim(std::string_view(row).substr(first, last - first + 1));
    if (!out.empty()) out += '\n';
    out += "| " + row + " |";
  }
  return out;
}

}  // namespace

std::string block_markdown(const boost::json::object& block) {
  const std::string_view type = type_of(block);
  // Chunks are indexed from these renderings, not from the cleaned Markdown, so the block's text
  // loses the same line noise here.
  const std::string text = remove_line_noise(text_of(block));
  std::string trimmed = utf8::trim(text);
  // Without this a blank title would render as bare "#" signs.
  if (trimmed.empty()) return "";
  if (is_one_of(type, kTitleTypes))
    return std::string(static_cast<std::size_t>(heading_depth(block)), '#') + " " + trimmed;
  if (type == "table" || type == "chart") return table_rows(text);
  return trimmed;
}

std::vector<PageText> render_pages(const boost::json::array& content_list) {
  std::map<std::int64_t, std::vector<std::string>> pages;
  const auto add_block = [&](const boost::json::value& item, std::size_t position) {
    if (!item.is_object()) return;
    const auto& block = item.get_object();
    // This test comes before page_key and text_of, so a malformed page_idx or text in a noise
    // block does not throw.
    if (is_one_of(type_of(block), kNoiseTypes)) return;
    const std::int64_t key = page_key(block, position);
    std::string rendering = block_markdown(block);
    if (!rendering.empty()) pages[key].push_back(std::move(rendering));
  };
  for (std::size_t k = 0; k < content_list.size(); ++k) {
    const auto& item = content_list[k];
    if (item.is_array()) {
      // Members of an inner list share its outer position k as fallback key, so an inner list
      // without page_idx values becomes one page.
      for (const auto& member : item.get_array()) add_block(member, k);
    } else {
      add_block(item, k);
    }
  }
  std::vector<PageText> out;
  for (auto& [key, renderings] : pages) {
    PageText page{key, {}};
    for (std::size_t i = 0; i < renderings.size(); ++i) {
      // The blank line ends a paragraph or table in split_elements, so the texts of neighbouring
      // blocks do not run together.
      if (i) page.markdown += "\n\n";
      page.markdown += renderings[i];
    }
    out.push_back(std::move(page));
  }
  return out;
}

}  // namespace rag
