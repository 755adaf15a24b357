#include "engines/anydoc/legacy_word.hpp"

#include "base/utf8.hpp"
#include "engines/anydoc/code_page.hpp"
#include "engines/anydoc/legacy_word_paragraphs.hpp"
#include "engines/anydoc/markdown_builder.hpp"

#include <optional>
#include <vector>

namespace rag::anydoc {
namespace {

// Where the parts of the file information block are: fibRgLw's ccpText and the offset/size
// pairs of fibRgFcLcb97 (fc_lcb points at their count).
struct FileInformation {
  std::size_t ccp_text = 0;
  std::size_t fc_lcb = 0;
};

FileInformation file_information(const ByteView& word) {
  std::size_t at = 32;
  std::uint16_t csw = word.u16(at);
  at += 2 + 2 * std::size_t{csw};
  std::uint16_t cslw = word.u16(at);
  std::size_t rg_lw = at + 2;
  FileInformation fib;
  // The story cannot hold more characters than the stream has bytes; pieces that claim more are damage.
  fib.ccp_text = std::min<std::size_t>(word.u32(rg_lw + 12), word.size());
  fib.fc_lcb = rg_lw + 4 * std::size_t{cslw};
  if (word.u16(fib.fc_lcb) <= 33) throw ConversionError(FailureKind::damaged, "Word file information block too short");
  return fib;
}

// The main story's characters in CP order, each with the byte offset in the WordDocument stream
// where it ends (the key of its paragraph's properties when it is a paragraph or cell mark).
struct Story {
  std::u32string text;
  std::vector<std::uint32_t> ends;
};

Story main_story(const ByteView& word, const ByteView& table, const FileInformation& fib, ConversionBudget& budget) {
  const std::size_t ccp_text = fib.ccp_text;
  std::uint32_t fc_clx = word.u32(fib.fc_lcb + 2 + 33 * 8);
  std::uint32_t lcb_clx = word.u32(fib.fc_lcb + 2 + 33 * 8 + 4);
  ByteView clx(table.bytes(fc_clx, lcb_clx));

  // Skip property modifiers (0x01) to the piece table (0x02).
  std::size_t pos = 0;
  while (clx.u8(pos) == 0x01) pos += 3 + clx.u16(pos + 1);
  if (clx.u8(pos) != 0x02) throw ConversionError(FailureKind::damaged, "Word piece table missing");
  std::uint32_t lcb = clx.u32(pos + 1);
  ByteView plc(clx.bytes(pos + 5, lcb));
  if (lcb < 4) throw ConversionError(FailureKind::damaged, "Word piece table empty");
  std::size_t pieces = (lcb - 4) / 12;
  Story story;
  for (std::size_t i = 0; i < pieces && story.text.size() < ccp_text; ++i) {
    budget.check_time();
    std::uint32_t cp_start = plc.u32(4 * i);
    std::uint32_t cp_end = plc.u32(4 * (i + 1));
    if (cp_end <= cp_start) continue;
    std::size_t count = std::min<std::size_t>(cp_end - cp_start, ccp_text - story.text.size());
    std::uint32_t fc = plc.u32(4 * (pieces + 1) + 8 * i + 2);
    bool compressed = fc & 0x40000000u;
    fc &= 0x3FFFFFFFu;
    std::uint32_t end = compressed ? fc / 2 : fc;
    // One byte per character in a compressed piece; UTF-16 units otherwise (two for a pair).
    for (char32_t c : compressed ? utf8::decode(decode_code_page(word.bytes(fc / 2, count), 1252))
                                 : utf8::decode(utf16le_to_utf8(word.bytes(fc, 2 * count)))) {
      end += compressed ? 1 : c > 0xFFFF ? 4 : 2;
      story.text.push_back(c);
      story.ends.push_back(end);
    }
  }
  return story;
}

// Special characters of the story: paragraph and cell marks, fields, objects. Without the
// paragraph properties (marks null), the second of two cell marks in a row is taken as the row's end.
void render_story(const Story& story, const ParagraphMarks* marks, MarkdownBuilder& out, ConversionBudget& budget) {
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
  auto heading_level = [&](std::size_t i) {
    if (!marks) return 0;
    const auto found = marks->heading_levels.find(story.ends[i]);
    return found == marks->heading_levels.end() ? 0 : found->second;
  };
  auto list_item = [&](std::size_t i) -> const ListItem* {
    if (!marks) return nullptr;
    const auto found = marks->list_items.find(story.ends[i]);
    return found == marks->list_items.end() ? nullptr : &found->second;
  };
  for (std::size_t i = 0; i < story.text.size(); ++i) {
    const char32_t c = story.text[i];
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
      if (marks ? marks->row_ends.contains(story.ends[i]) : previous_was_cell_mark) {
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
        if (int level = heading_level(i))
          out.heading(level, paragraph);
        else if (const ListItem* item = list_item(i); item && !paragraph.empty())
          out.list_item(paragraph, item->level, item->ordered);
        else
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
  const ByteView table(*table_stream);
  const FileInformation fib = file_information(word);
  const Story story = main_story(word, table, fib, budget);
  // Damaged paragraph properties cost the table rows and headings, not the text.
  std::optional<ParagraphMarks> marks;
  try {
    marks = read_paragraph_marks(word, table, fib.fc_lcb, budget);
  } catch (const ConversionError& e) {
    if (e.kind() != FailureKind::damaged) throw;
  }
  MarkdownBuilder out(budget);
  render_story(story, marks ? &*marks : nullptr, out, budget);
  return out.finish();
}

}  // namespace rag::anydoc
