#include "engines/anydoc/legacy_word_paragraphs.hpp"

#include <algorithm>
#include <vector>

namespace rag::anydoc {
namespace {

constexpr std::size_t kPageSize = 512;
constexpr std::uint16_t kSprmTableRowEnd = 0x2417;      // sprmPFTtp
constexpr std::uint16_t kSprmListLevel = 0x260A;        // sprmPIlvl
constexpr std::uint16_t kSprmListOverride = 0x460B;     // sprmPIlfo, 1-based; 0 is no list
constexpr std::uint16_t kSprmTableDefinition = 0xD608;  // sprmTDefTable, a two-byte size
constexpr std::uint16_t kSprmTabStops = 0xC615;         // sprmPChgTabs, a one-byte size

// The offset and size of one pair of the file information block's FibRgFcLcb97.
std::pair<std::uint32_t, std::uint32_t> fc_lcb_pair(const ByteView& word, std::size_t fc_lcb, int index) {
  const std::size_t at = fc_lcb + 2 + 8 * static_cast<std::size_t>(index);
  return {word.u32(at), word.u32(at + 4)};
}

// Heading level by style index: the built-in styles "Heading 1".."Heading 9" (identifiers 1-9).
std::vector<int> style_heading_levels(const ByteView& table, std::uint32_t fc, std::uint32_t lcb) {
  std::vector<int> levels;
  if (lcb < 2) return levels;
  const ByteView sheet(table.bytes(fc, lcb));
  const std::size_t count = sheet.u16(2);  // cstd, the first field of the header after its size
  std::size_t at = 2 + std::size_t{sheet.u16(0)};
  for (std::size_t i = 0; i < count && at + 2 <= sheet.size(); ++i) {
    const std::size_t size = sheet.u16(at);
    int level = 0;
    if (size >= 2) {
      const int identifier = sheet.u16(at + 2) & 0x0FFF;
      if (identifier >= 1 && identifier <= 9) level = identifier;
    }
    levels.push_back(level);
    at += 2 + size;
  }
  return levels;
}

// Whether each level of each list numbers its items, by list override (ilfo - 1) and level.
// PlfLst: the list headers (28 bytes: lsid, ..., a flags byte whose bit 0 marks a one-level
// list); right after it, outside its recorded size, their levels in the same order (LVLF of 28
// bytes: nfc at 4, the sizes of its paragraph and character modifiers at 24 and 25; then the
// modifiers and the number text).
// PlfLfo: overrides of 16 bytes, each naming a list by its lsid.
std::vector<std::vector<bool>> numbered_levels(const ByteView& table, std::pair<std::uint32_t, std::uint32_t> lists,
                                               std::pair<std::uint32_t, std::uint32_t> overrides) {
  constexpr int kBullet = 0x17;
  constexpr int kNoNumber = 0xFF;
  std::vector<std::vector<bool>> out;
  if (lists.second < 2 || overrides.second < 4) return out;
  const ByteView lst(table.bytes(lists.first, lists.second));
  const std::size_t count = lst.u16(0);
  std::unordered_map<std::uint32_t, std::vector<bool>> by_id;
  std::size_t at = lists.first + 2 + 28 * count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header = 2 + 28 * i;
    const std::size_t levels = (lst.u8(header + 26) & 1) ? 1 : 9;
    std::vector<bool> numbered;
    for (std::size_t l = 0; l < levels; ++l) {
      const int nfc = table.u8(at + 4);
      numbered.push_back(nfc != kBullet && nfc != kNoNumber);
      at += 28 + std::size_t{table.u8(at + 24)} + table.u8(at + 25);
      at += 2 + 2 * std::size_t{table.u16(at)};  // the number text
    }
    by_id[lst.u32(header)] = std::move(numbered);
  }
  const ByteView lfo(table.bytes(overrides.first, overrides.second));
  const std::size_t override_count = lfo.u32(0);
  for (std::size_t i = 0; i < override_count; ++i) {
    const auto list = by_id.find(lfo.u32(4 + 16 * i));
    out.push_back(list == by_id.end() ? std::vector<bool>{} : list->second);
  }
  return out;
}

// Bytes taken by the operand of a property modifier starting at `at` (after its two-byte code).
std::size_t operand_size(const ByteView& properties, std::size_t at, std::uint16_t sprm) {
  switch (sprm >> 13) {
    case 0:
    case 1:
      return 1;
    case 2:
    case 4:
    case 5:
      return 2;
    case 3:
      return 4;
    case 7:
      return 3;
    default:
      if (sprm == kSprmTableDefinition) return 1 + properties.u16(at);
      if (sprm == kSprmTabStops && properties.u8(at) == 255) return properties.size() - at;  // rare; ends the scan
      return 1 + std::size_t{properties.u8(at)};
  }
}

struct ParagraphProperties {
  std::uint16_t style = 0;
  bool row_end = false;
  int list_level = 0;
  int list_override = 0;
};

// GrpPrlAndIstd: the style index, then the property modifiers.
ParagraphProperties parse_properties(const ByteView& properties) {
  ParagraphProperties out;
  if (properties.size() < 2) return out;
  out.style = properties.u16(0);
  std::size_t at = 2;
  while (at + 2 <= properties.size()) {
    const std::uint16_t sprm = properties.u16(at);
    at += 2;
    if (sprm == kSprmTableRowEnd && at < properties.size()) out.row_end = properties.u8(at) != 0;
    if (sprm == kSprmListLevel && at < properties.size()) out.list_level = properties.u8(at);
    if (sprm == kSprmListOverride && at + 2 <= properties.size()) out.list_override = properties.u16(at);
    at += operand_size(properties, at, sprm);
  }
  return out;
}

}  // namespace

ParagraphMarks read_paragraph_marks(const ByteView& word, const ByteView& table, std::size_t fc_lcb,
                                    ConversionBudget& budget) {
  const auto [style_fc, style_lcb] = fc_lcb_pair(word, fc_lcb, 1);
  const std::vector<int> heading_levels = style_heading_levels(table, style_fc, style_lcb);
  const std::vector<std::vector<bool>> numbered =
      numbered_levels(table, fc_lcb_pair(word, fc_lcb, 73), fc_lcb_pair(word, fc_lcb, 74));
  const auto [bte_fc, bte_lcb] = fc_lcb_pair(word, fc_lcb, 13);
  ParagraphMarks marks;
  if (bte_lcb < 4) return marks;
  const ByteView plc(table.bytes(bte_fc, bte_lcb));
  const std::size_t pages = (bte_lcb - 4) / 8;
  for (std::size_t p = 0; p < pages; ++p) {
    budget.check_time();
    const std::size_t page_number = plc.u32(4 * (pages + 1) + 4 * p) & 0x3FFFFF;
    const ByteView page(word.bytes(page_number * kPageSize, kPageSize));
    const std::size_t runs = page.u8(kPageSize - 1);
    for (std::size_t r = 0; r < runs; ++r) {
      const std::uint32_t end = page.u32(4 * (r + 1));
      const std::size_t offset = 2 * std::size_t{page.u8(4 * (runs + 1) + 13 * r)};
      if (offset == 0) continue;  // default properties
      const std::size_t first = page.u8(offset);
      const std::size_t size = first ? 2 * first - 1 : 2 * std::size_t{page.u8(offset + 1)};
      const ParagraphProperties properties = parse_properties(ByteView(page.bytes(offset + (first ? 1 : 2), size)));
      if (properties.row_end) marks.row_ends.insert(end);
      if (properties.style < heading_levels.size() && heading_levels[properties.style])
        marks.heading_levels[end] = heading_levels[properties.style];
      // Override numbers are 1-based; 0 and the "no list" value 0xF801 (negative) mean none.
      const int list = properties.list_override;
      if (list > 0 && list < 0x8000) {
        const std::size_t index = static_cast<std::size_t>(list - 1);
        const std::size_t level = static_cast<std::size_t>(std::min(properties.list_level, 8));
        const bool ordered = index < numbered.size() && level < numbered[index].size() && numbered[index][level];
        marks.list_items[end] = ListItem{static_cast<int>(level), ordered};
      }
    }
  }
  return marks;
}

}  // namespace rag::anydoc
