/*
 * Builds the ids, metadata and summary text under which a paper's chunks are stored, and counts
 * table rows in Markdown. Body chunks and the summary chunk share the paper id as prefix, and
 * their metadata share keys such as paper_id and chunk_type. The functions keep no state between
 * calls.
 */
#include "ingestion/stage_records.hpp"

#include "base/json_members.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace rag {

namespace json = boost::json;

// Index 7 of paper p1 gives "p1:chunk_0007"; index 12345 is not cut and gives "p1:chunk_12345".
std::string storage_chunk_id(std::string_view paper_id, std::size_t index) {
  return fmt::format("{}:chunk_{:04d}", paper_id, index);
}

std::string summary_chunk_id(std::string_view paper_id) { return std::string(paper_id) + ":summary"; }

json::object chunk_vector_metadata(std::string_view paper_id, std::size_t index, const Chunk& chunk) {
  json::object m;
  m["paper_id"] = paper_id;
  m["chunk_index"] = static_cast<std::int64_t>(index);
  m["local_chunk_id"] = chunk.chunk_id;
  m["section_title"] = chunk.section_title;
  m["chunk_type"] = chunk.chunk_type;
  m["token_count"] = chunk.token_count;
  // Only the first anchor counts, even if the chunk spans several. A chunk without anchors gets
  // page 0, offsets 0 and an empty heading path.
  const Anchor* anchor = chunk.anchors.empty() ? nullptr : &chunk.anchors.front();
  m["source_page"] = anchor ? anchor->page : 0;
  std::string heading_path;
  if (anchor)
    for (const auto& title : anchor->heading_path) heading_path += (heading_path.empty() ? "" : " > ") + title;
  m["heading_path"] = heading_path;
  // Without an anchor the chunk's own type stands in, and "paragraph" if that is empty too.
  m["block_type"] = anchor ? anchor->block_type : (chunk.chunk_type.empty() ? "paragraph" : chunk.chunk_type);
  m["char_start"] = anchor ? anchor->char_start : 0;
  m["char_end"] = anchor ? anchor->char_end : 0;
  // The key is left out when there is no box, so readers must allow for its absence.
  if (anchor && !anchor->bbox.empty()) m["bbox"] = json::array(anchor->bbox.begin(), anchor->bbox.end());
  return m;
}

std::string summary_text(const json::object& paper) {
  std::string keywords;
  if (const json::value* list = paper.if_contains("keywords"); list && list->is_array())
    for (const auto& k : list->as_array())
      if (k.is_string()) keywords += (keywords.empty() ? "" : ", ") + std::string(k.as_string());
  std::string text;
  // Skips an empty value together with its label, and puts the line break before later lines only,
  // so the text neither starts nor ends with one.
  const auto add = [&](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    if (!text.empty()) text += "\n";
    text += std::string(label) + value;
  };
  add("标题: ", string_member(paper, "title"));
  add("关键词: ", keywords);
  add("摘要: ", string_member(paper, "abstract"));
  return utf8::trim(text).empty() ? std::string() : text;
}

// Body indexes start at 0, so -1 cannot collide with one.
json::object summary_vector_metadata(std::string_view paper_id, const json::value& year) {
  return json::object{{"paper_id", paper_id}, {"chunk_index", -1}, {"chunk_type", "summary"},
                      {"year", year},         {"source_page", 0},  {"is_summary", true}};
}

int count_table_rows(std::string_view markdown) {
  static const Regex separator_row(R"(\|[\s:\-|]+\|?)");
  int rows = 0;
  std::size_t start = 0;
  // The bound includes size() so that empty input and text after a final newline are handled as an
  // empty last line, which is not counted. A header, a separator and one data row give 2.
  while (start <= markdown.size()) {
    const auto end = markdown.find('\n', start);
    const std::string line =
        utf8::trim(markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with("|") && !separator_row.fullmatch(line)) ++rows;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

}  // namespace rag
