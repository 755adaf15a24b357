#include "engines/anydoc/legacy_word.hpp"

#include "base/utf8.hpp"
#include "engines/anydoc/code_page.hpp"
#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {
namespace {

// The main story's characters, assembled from the pieces of the piece table (CP order).
std::u32string main_story(const ByteView& word, const ByteView& table, ConversionBudget& budget) {
  // File information block: fibRgLw's ccpText, then fibRgFcLcb97's fcClx/lcbClx (pair 33).
  std::size_t at = 32;
  std::uint16_t csw = word.u16(at);
  at += 2 + 2 * std::size_t{csw};
  std::uint16_t cslw = word.u16(at);
  std::size_t rg_lw = at + 2;
  // The story cannot hold more characters than the stream has bytes; pieces that claim more are damage.
  std::size_t ccp_text = std::min<std::size_t>(word.u32(rg_lw + 12), word.size());
  at = rg_lw + 4 * std::size_t{cslw};
  std::uint16_t pairs = word.u16(at);
  if (pairs <= 33) throw ConversionError(FailureKind::damaged, "Word file information block too short");
  std::uint32_t fc_clx = word.u32(at + 2 + 33 * 8);
  std::uint32_t lcb_clx = word.u32(at + 2 + 33 * 8 + 4);
  ByteView clx(table.bytes(fc_clx, lcb_clx));

  // Skip property modifiers (0x01) to the piece table (0x02).
  std::size_t pos = 0;
  while (clx.u8(pos) == 0x01) pos += 3 + clx.u16(pos + 1);
  if (clx.u8(pos) != 0x02) throw ConversionError(FailureKind::damaged, "Word piece table missing");
  std::uint32_t lcb = clx.u32(pos + 1);
  ByteView plc(clx.bytes(pos + 5, lcb));
  if (lcb < 4) throw ConversionError(FailureKind::damaged, "Word piece table empty");
  std::size_t pieces = (lcb - 4) / 12;
  std::u32string text;
  for (std::size_t i = 0; i < pieces && text.size() < ccp_text; ++i) {
    budget.check_time();
    std::uint32_t cp_start = plc.u32(4 * i);
    std::uint32_t cp_end = plc.u32(4 * (i + 1));
    if (cp_end <= cp_start) continue;
    std::size_t count = std::min<std::size_t>(cp_end - cp_start, ccp_text - text.size());
    std::uint32_t fc = plc.u32(4 * (pieces + 1) + 8 * i + 2);
    bool compressed = fc & 0x40000000u;
    fc &= 0x3FFFFFFFu;
    if (compressed) {
      std::string decoded = decode_code_page(word.bytes(fc / 2, count), 1252);
      text += utf8::decode(decoded);
    } else {
      text += utf8::decode(utf16le_to_utf8(word.bytes(fc, 2 * count)));
    }
  }
  return text;
}

// Special characters of the story: paragraph and cell marks, fields, objects.
void render_story(const std::u32string& story, MarkdownBuilder& out, ConversionBudget& budget) {
  std::string paragraph;
  std::vector<std::string> row;
  TableRows table;
  std::vector<bool> field_shows_result;
  bool previous_was_cell_mark = false;
  auto flush_table = [&] {
    if (!row.empty()) table.push_back(std::move(row));
    row.clear();
    if (!table.empty()) out.table(std::move(table));
    table.clear();
  };
  for (char32_t c : story) {
    bool cell_mark = c == 0x07;
    if (c == 0x13) {
      field_shows_result.push_back(false);
    } else if (c == 0x14) {
      if (!field_shows_result.empty()) field_shows_result.back() = true;
    } else if (c == 0x15) {
      if (!field_shows_result.empty()) field_shows_result.pop_back();
    } else if (!field_shows_result.empty() && !field_shows_result.back()) {
      // Field instructions are not text.
    } else if (cell_mark) {
      if (previous_was_cell_mark) {
        // The second mark in a row ends the table row.
        budget.charge_cells(row.size());
        table.push_back(std::move(row));
        row.clear();
      } else {
        row.push_back(std::move(paragraph));
        paragraph.clear();
      }
    } else if (c == '\r') {
      // Inside a row a paragraph mark separates paragraphs of one cell; outside it ends a paragraph.
      if (!row.empty()) {
        paragraph += '\n';
      } else {
        flush_table();
        out.paragraph(paragraph);
        paragraph.clear();
      }
    } else if (c == 0x0B) {
      paragraph += '\n';
    } else if (c == 0x09) {
      paragraph += '\t';
    } else if (c == 0x1E) {
      paragraph += '-';
    } else if (c == 0xA0) {
      paragraph += ' ';
    } else if (c >= 0x20 && c != 0xFFFD) {
      utf8::append(paragraph, c);
    }
    previous_was_cell_mark = cell_mark;
  }
  flush_table();
  out.paragraph(paragraph);
}

}  // namespace

std::string read_legacy_word(const CompoundFile& file, ConversionBudget& budget) {
  std::string word_stream = file.stream("WordDocument").value_or("");
  ByteView word(word_stream);
  if (word.u16(0) != 0xA5EC) throw ConversionError(FailureKind::unsupported, "not a Word 97 or later document");
  std::uint16_t flags = word.u16(10);
  if (flags & 0x0100) throw ConversionError(FailureKind::encrypted, "the Word document is password-protected");
  auto table_stream = file.stream((flags & 0x0200) ? "1Table" : "0Table");
  if (!table_stream) throw ConversionError(FailureKind::missing_part, "the Word document lacks its table stream");
  MarkdownBuilder out(budget);
  render_story(main_story(word, ByteView(*table_stream), budget), out, budget);
  return out.finish();
}

}  // namespace rag::anydoc
