/*
 * Turns a BIFF8 workbook stream into Markdown, one grid per listed sheet. The first substream is
 * read in full before any sheet, because cells refer by index to the shared strings and cell
 * formats gathered there, and its date setting shifts their date values. Each sheet is then found
 * by its stored offset, its cell records are placed in a fresh grid, and the grid is rendered into
 * one common builder. Records are views into the caller's stream, which must stay alive throughout
 * the run.
 */
#include "engines/anydoc/legacy_workbook.hpp"

#include <map>
#include <vector>

#include "engines/anydoc/cell_values.hpp"
#include "engines/anydoc/code_page.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/sheet_grid.hpp"

namespace rag::anydoc {
namespace {

struct Record {
  std::uint16_t type;
  std::string_view data;
};

// Splits the stream into records of a 4-byte header (type, size) and data. With one_substream,
// type 0x000A ends the list and is itself included. A record that claims more bytes than remain
// ends the list without an exception, keeping those before it; an offset past the end gives an
// empty list.
std::vector<Record> records_from(std::string_view stream, std::size_t offset, bool one_substream) {
  std::vector<Record> out;
  ByteView view(stream);
  while (offset + 4 <= stream.size()) {
    std::uint16_t type = view.u16(offset);
    std::uint16_t size = view.u16(offset + 2);
    if (offset + 4 + size > stream.size()) break;
    out.push_back({type, stream.substr(offset + 4, size)});
    offset += 4 + std::size_t{size};
    if (one_substream && type == 0x000A) break;
  }
  return out;
}

// A record with its CONTINUE records; strings that cross a boundary restart with a fresh flags byte.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  // Changes state as well as answering: it steps over used-up and empty segments, so after false
  // there is a byte to read at offset_.
  bool at_end() {
    while (segment_ < segments_.size() && offset_ >= segments_[segment_].size()) next_segment();
    return segment_ >= segments_.size();
  }
  std::uint8_t u8() {
    if (at_end()) throw ConversionError(FailureKind::damaged, "shared string table ends early");
    return static_cast<std::uint8_t>(segments_[segment_][offset_++]);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
  // Crosses segment boundaries without expecting a flags byte, and stops quietly when the data
  // runs out.
  void skip(std::uint64_t count) {
    while (count > 0) {
      if (at_end()) return;
      std::size_t step = std::min<std::uint64_t>(count, segments_[segment_].size() - offset_);
      offset_ += step;
      count -= step;
    }
  }

  std::string unicode_string() {
    std::uint16_t count = u16();
    std::uint8_t flags = u8();
    std::uint16_t runs = (flags & 0x08) ? u16() : 0;
    std::uint32_t ext = (flags & 0x04) ? u32() : 0;
    bool wide = flags & 0x01;
    std::string utf16;
    for (std::uint16_t i = 0; i < count; ++i) {
      // The boundary is tested here, before at_end() inside u8() could step over it and the new
      // flags byte be taken for a character. The width may change there: of 10 characters, 6 can
      // be single bytes in one segment and the other 4 two-byte units in the next.
      if (offset_ >= current_size()) {
        next_segment();
        if (segment_ >= segments_.size()) break;
        wide = u8() & 0x01;
      }
      std::uint16_t unit = wide ? u16() : u8();
      // A one-byte character gets a zero high byte (0x41 becomes 41 00), so both widths end up in
      // one UTF-16LE buffer.
      utf16 += static_cast<char>(unit & 0xFF);
      utf16 += static_cast<char>(unit >> 8);
    }
    // Formatting runs of 4 bytes each and the extra data follow the characters; unless they are
    // passed, the next string would start in the wrong place. With 2 runs and ext 10, that is 18
    // bytes. The 64-bit factor keeps the sum from wrapping.
    skip(4ull * runs + ext);
    return utf16le_to_utf8(utf16);
  }

 private:
  std::size_t current_size() const { return segment_ < segments_.size() ? segments_[segment_].size() : 0; }
  void next_segment() {
    ++segment_;
    offset_ = 0;
  }

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0;
  std::size_t offset_ = 0;
};

// XLUnicodeString inside one record (cch u16, flags, characters).
std::string record_string(const ByteView& data, std::size_t at, bool short_count) {
  // The count is in characters, so wide text takes twice as many bytes. With a short count at 6,
  // the flags are at 7 and the text starts at 8.
  std::size_t count = short_count ? data.u8(at) : data.u16(at);
  at += short_count ? 1 : 2;
  bool wide = data.u8(at) & 0x01;
  ++at;
  if (wide) return utf16le_to_utf8(data.bytes(at, 2 * count));
  return decode_code_page(data.bytes(at, count), 1252);
}

class WorkbookReader {
 public:
  WorkbookReader(std::string_view stream, ConversionBudget& budget) : stream_(stream), budget_(budget), out_(budget) {}

  std::string run() {
    std::vector<std::pair<std::uint32_t, std::string>> sheets;
    std::map<int, std::string> format_codes;
    std::vector<int> xf_formats;
    auto globals = records_from(stream_, 0, true);
    if (globals.empty() || globals[0].type != 0x0809) {
      throw ConversionError(FailureKind::unsupported, "not a BIFF8 workbook");
    }
    for (std::size_t i = 0; i < globals.size(); ++i) {
      const Record& r = globals[i];
      ByteView data(r.data);
      switch (r.type) {
        case 0x002F:
          throw ConversionError(FailureKind::encrypted, "the workbook is password-protected");
        case 0x0085:
          // Entries with a non-zero byte 5 are left out; the rest give the offset of their
          // substream and their name.
          if (data.u8(5) == 0) sheets.emplace_back(data.u32(0), record_string(data, 6, true));
          break;
        case 0x041E:
          format_codes[data.u16(0)] = record_string(data, 2, false);
          break;
        case 0x00E0:
          // Every record is kept, in order, since cells name a format by its position here.
          xf_formats.push_back(data.u16(2));
          break;
        case 0x0022:
          // number() adds this to date values: with the setting at 1, a stored 100 is shown as day
          // 1562.
          date_offset_ = data.u16(0) == 1 ? 1462 : 0;
          break;
        case 0x00FC:
          read_shared_strings(globals, i);
          break;
        default:
          break;
      }
    }
    // Done after the loop, so the format codes and the records that use them may come in either
    // order. A format without a code is judged with its number and an empty code.
    for (int format : xf_formats) {
      auto code = format_codes.find(format);
      date_xfs_.push_back(is_date_format(format, code == format_codes.end() ? "" : code->second));
    }
    for (const auto& [offset, name] : sheets) {
      SheetGrid grid(budget_);
      read_sheet(offset, grid);
      grid.render(out_, name);
    }
    return out_.finish();
  }

 private:
  void read_shared_strings(const std::vector<Record>& records, std::size_t index) {
    std::vector<std::string_view> segments{records[index].data};
    // Only the 0x003C records directly after the table belong to it; the first other type ends the
    // run.
    for (std::size_t j = index + 1; j < records.size() && records[j].type == 0x003C; ++j)
      segments.push_back(records[j].data);
    ContinuedReader reader(std::move(segments));
    reader.u32();
    std::uint32_t unique = reader.u32();
    // The stored count is only an upper limit: reading also stops when the segments are used up,
    // so an inflated count cannot keep the loop going.
    for (std::uint32_t k = 0; k < unique && !reader.at_end(); ++k) {
      shared_.push_back(reader.unicode_string());
      if (k % 1024 == 0) budget_.check_time();
    }
  }

  std::string number(std::uint16_t xf, double value) const {
    // An index beyond the known formats is treated as a plain number.
    if (xf < date_xfs_.size() && date_xfs_[xf]) return date_serial_text(value + date_offset_);
    return number_text(value);
  }

  void read_sheet(std::uint32_t offset, SheetGrid& grid) {
    auto records = records_from(stream_, offset, true);
    // Cell of a formula whose text result comes in a later 0x0207 record; other records in between
    // leave it waiting.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> string_formula;
    for (const Record& r : records) {
      budget_.check_time();
      ByteView data(r.data);
      switch (r.type) {
        case 0x00FD: {
          std::uint32_t index = data.u32(6);
          // An index outside the shared strings leaves the cell unset.
          if (index < shared_.size()) grid.set(data.u16(0), data.u16(2), shared_[index]);
          break;
        }
        case 0x0204:
          grid.set(data.u16(0), data.u16(2), record_string(data, 6, false));
          break;
        case 0x0203:
          grid.set(data.u16(0), data.u16(2), number(data.u16(4), data.f64(6)));
          break;
        case 0x027E:
          grid.set(data.u16(0), data.u16(2), number(data.u16(4), rk_number(data.u32(6))));
          break;
        case 0x00BD: {
          std::uint16_t row = data.u16(0);
          std::uint16_t column = data.u16(2);
          // Entries are 6 bytes (format, packed number) for consecutive columns, and the last 2
          // bytes of the record are no entry. Three cells make 4 + 18 + 2 = 24 bytes: at takes 4,
          // 10 and 16, and at 22 the test fails.
          for (std::size_t at = 4; at + 6 + 2 <= data.size(); at += 6) {
            grid.set(row, column++, number(data.u16(at), rk_number(data.u32(at + 2))));
          }
          break;
        }
        case 0x0205:
          if (data.u8(7) == 0) grid.set(data.u16(0), data.u16(2), data.u8(6) ? "TRUE" : "FALSE");
          break;
        case 0x0006: {
          std::uint16_t row = data.u16(0);
          std::uint16_t column = data.u16(2);
          // These are the top two bytes of the 8-byte result at 6. When they are 0xFFFF the result
          // is no number and byte 6 tells its kind: 0 for text that follows, 1 for a boolean in
          // byte 8. Other kinds leave the cell unset.
          if (data.u16(12) != 0xFFFF) {
            grid.set(row, column, number(data.u16(4), data.f64(6)));
          } else if (data.u8(6) == 0) {
            string_formula = std::make_pair(row, column);
          } else if (data.u8(6) == 1) {
            grid.set(row, column, data.u8(8) ? "TRUE" : "FALSE");
          }
          break;
        }
        case 0x0207:
          // The pending cell is cleared after use, so a further string record without its own
          // formula cannot overwrite it.
          if (string_formula) grid.set(string_formula->first, string_formula->second, record_string(data, 0, false));
          string_formula.reset();
          break;
        default:
          break;
      }
    }
  }

  std::string_view stream_;
  ConversionBudget& budget_;
  MarkdownBuilder out_;
  std::vector<std::string> shared_;
  std::vector<bool> date_xfs_;
  int date_offset_ = 0;
};

}  // namespace

std::string read_legacy_workbook(std::string_view workbook_stream, ConversionBudget& budget) {
  return WorkbookReader(workbook_stream, budget).run();
}

}  // namespace rag::anydoc
