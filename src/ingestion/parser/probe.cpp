/*
 * Condenses one engine result into the few signals that routing reads. The Markdown gives a length
 * and a share of unexpected characters, the page lists give OCR and table signals, and the items
 * give an image count. Absent optional values become empty or zero, so a probe can be built from a
 * sparse result.
 */
#include "ingestion/parser/probe.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace rag {
namespace {

// The expected characters: printable ASCII, Latin-1 supplement, en and em dash, curly quotes,
// ellipsis, CJK symbols and punctuation, CJK unified ideographs, halfwidth and fullwidth forms.
bool is_expected_char(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) || c == 0x2013 || c == 0x2014 || c == 0x2018 ||
         c == 0x2019 || c == 0x201C || c == 0x201D || c == 0x2026 || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

// Line breaks and tabs lie below 0x20 and count as unexpected: nine letters and one newline give
// 0.1.
double script_bad_ratio(std::string_view markdown) {
  std::u32string chars = utf8::decode(markdown);
  // Empty text has no share to compute; returning here avoids 0/0.
  if (chars.empty()) return 0.0;
  auto bad = std::count_if(chars.begin(), chars.end(), [](char32_t c) { return !is_expected_char(c); });
  return static_cast<double>(bad) / static_cast<double>(chars.size());
}

ProbeReport probe_from_result(const pdf_inspector::PdfResult& result,
                              const std::vector<pdf_inspector::TextItem>* items) {
  ProbeReport probe;
  const std::string markdown = result.markdown.value_or("");
  probe.pdf_type = result.pdf_type;
  probe.has_encoding_issues = result.has_encoding_issues;
  probe.pages_needing_ocr = result.pages_needing_ocr.value_or(std::vector<int>{});
  probe.md_len = static_cast<int>(utf8::length(markdown));
  probe.script_bad_ratio = script_bad_ratio(markdown);
  const std::size_t table_pages = result.pages_with_tables ? result.pages_with_tables->size() : 0;
  // The divisor is at least 1, so a result with no pages gives no division by zero. Three table
  // pages out of ten give 0.3.
  probe.table_page_ratio = static_cast<double>(table_pages) / static_cast<double>(std::max(result.page_count, 1));
  // Without items the count stays 0, and the embedded-image rule in route cannot match.
  if (items)
    probe.image_count = static_cast<int>(std::count_if(
        items->begin(), items->end(), [](const auto& item) { return item.item_type && *item.item_type == "image"; }));
  return probe;
}

boost::json::object ProbeReport::to_json() const {
  boost::json::array pages;
  for (int page : pages_needing_ocr) pages.push_back(page);
  return {
      {"pdf_type", pdf_type},      {"has_encoding_issues", has_encoding_issues}, {"pages_needing_ocr", pages},
      {"md_len", md_len},          {"script_bad_ratio", script_bad_ratio},       {"table_page_ratio", table_page_ratio},
      {"image_count", image_count}};
}

}  // namespace rag
