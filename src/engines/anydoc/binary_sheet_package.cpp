// Binary workbooks (.xlsb): BIFF12 records of the workbook, shared-string, style and sheet
// parts. Numbers under a date format are written as dates, as in the XML workbooks.
#include <map>
#include <vector>

#include "engines/anydoc/byte_view.hpp"
#include "engines/anydoc/cell_values.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/sheet_grid.hpp"

namespace rag::anydoc {
namespace {

// Record types as for_each_record decodes them, not as raw bytes: 617 is stored as E9 04, which
// gives 0x69 + (4 << 7).
constexpr std::uint32_t kRowHeader = 0;
constexpr std::uint32_t kSharedStringItem = 19;
constexpr std::uint32_t kNumberFormat = 44;
constexpr std::uint32_t kCellFormat = 47;
constexpr std::uint32_t kWorkbookProperties = 153;
constexpr std::uint32_t kBundleSheet = 156;
constexpr std::uint32_t kBeginCellFormats = 617;
constexpr std::uint32_t kEndCellFormats = 618;

// Calls visit(type, body) for every record; type and size are 7-bit variable-length integers.
template <typename Visit>
void for_each_record(std::string_view part, ConversionBudget& budget, Visit visit) {
  ByteView view(part);
  std::size_t at = 0;
  // The low seven bits come first and the high bit announces another byte. With at most two bytes
  // a type stays below 16384, and with four a size stays below 2^28; a high bit on the last
  // permitted byte is ignored.
  auto varint = [&](int max_bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      std::uint8_t byte = view.u8(at++);
      value |= std::uint32_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) break;
    }
    return value;
  };
  std::size_t count = 0;
  while (at < part.size()) {
    // Records can be as small as two bytes, so time is checked by record count rather than by
    // bytes read.
    if (++count % 4096 == 0) budget.check_time();
    std::uint32_t type = varint(2);
    std::uint32_t size = varint(4);
    // A size that overruns the part throws here, so the position never passes the end. The visitor
    // sees this body alone, and a field read beyond it throws instead of running into the next
    // record.
    std::string_view body = view.bytes(at, size);
    at += size;
    visit(type, ByteView(body));
  }
}

// XLWideString: a count of UTF-16 units, then the units.
std::string wide_string(const ByteView& data, std::size_t at) {
  std::uint32_t count = data.u32(at);
  // This count marks a null string. Taken as a length it would ask for about 8 GB and be reported
  // as damage.
  if (count == 0xFFFFFFFF) return {};
  return utf16le_to_utf8(data.bytes(at + 4, std::size_t{count} * 2));
}

// For each cell format of the styles part, in order: whether it displays dates.
std::vector<bool> date_formats(std::string_view styles, ConversionBudget& budget) {
  std::map<int, std::string> codes;
  std::vector<int> cell_formats;
  // Cell format records also occur outside the 617 to 618 section, for named styles. Counting
  // those would shift the position that each cell uses as its style number.
  bool in_cell_formats = false;
  for_each_record(styles, budget, [&](std::uint32_t type, const ByteView& data) {
    if (type == kNumberFormat)
      codes[data.u16(0)] = wide_string(data, 2);
    else if (type == kBeginCellFormats)
      in_cell_formats = true;
    else if (type == kEndCellFormats)
      in_cell_formats = false;
    else if (type == kCellFormat && in_cell_formats)
      cell_formats.push_back(data.u16(2));
  });
  // Resolved after the whole pass, so a format code may come before or after the cell formats that
  // use it. An id without a code is judged by its number alone.
  std::vector<bool> dates;
  for (int id : cell_formats) {
    auto code = codes.find(id);
    dates.push_back(is_date_format(id, code == codes.end() ? "" : code->second));
  }
  return dates;
}

struct WorkbookStyles {
  // Indexed by the style number stored in a cell.
  std::vector<bool> date_formats;
  // Either 0 or kDate1904Offset; added to serials under a date format, not to plain numbers.
  int date_offset = 0;
};

std::string number_value(double number, const ByteView& cell, const WorkbookStyles& styles) {
  // A cell starts with its column in four bytes, then the style number in the low 24 bits of the
  // next four; the top byte is masked off. A style beyond the table leaves the value a plain
  // number.
  const std::size_t style = cell.u32(4) & 0xFFFFFF;
  if (style < styles.date_formats.size() && styles.date_formats[style])
    return date_serial_text(number + styles.date_offset);
  return number_text(number);
}

std::string cell_value(std::uint32_t type, const ByteView& data, const std::vector<std::string>& shared,
                       const WorkbookStyles& styles) {
  // The value follows the column and style, hence offset 8. Types 8 to 11 are the stored results
  // of formulas and share the layout of the plain cells 6, 5, 4 and 3.
  switch (type) {
    case 2:
      return number_value(rk_number(data.u32(8)), data, styles);
    case 3:
    case 11:
      return "#ERROR";
    case 4:
    case 10:
      return data.u8(8) ? "TRUE" : "FALSE";
    case 5:
    case 9:
      return number_value(data.f64(8), data, styles);
    case 6:
    case 8:
      return wide_string(data, 8);
    case 7: {
      // Text held in the shared table; an index past its end gives an empty cell rather than a
      // failure.
      std::uint32_t index = data.u32(8);
      return index < shared.size() ? shared[index] : std::string();
    }
    default:
      return {};
  }
}

}  // namespace

std::string read_binary_sheet_package(OpcPackage& package, const std::string& main_part) {
  ConversionBudget& budget = package.budget();
  auto workbook = package.zip().read(main_part).value_or("");
  std::vector<std::string> shared;
  // Cells refer to shared strings by position, so the table must be complete before any sheet is
  // read. Without the part it stays empty.
  if (std::string part = package.related_part(main_part, "/sharedStrings"); !part.empty()) {
    for_each_record(package.zip().read(part).value_or(""), budget, [&](std::uint32_t type, const ByteView& data) {
      // One flag byte precedes the string.
      if (type == kSharedStringItem) shared.push_back(wide_string(data, 1));
    });
  }
  WorkbookStyles styles;
  if (std::string part = package.related_part(main_part, "/styles"); !part.empty())
    styles.date_formats = date_formats(package.zip().read(part).value_or(""), budget);
  auto rels = package.relationships(main_part);
  MarkdownBuilder out(budget);
  // Sheets are read and rendered within this pass, so the date offset reaches only the sheet
  // entries that follow the properties record.
  for_each_record(workbook, budget, [&](std::uint32_t type, const ByteView& data) {
    if (type == kWorkbookProperties) styles.date_offset = (data.u32(0) & 1) ? kDate1904Offset : 0;
    if (type != kBundleSheet) return;
    std::string rel_id = wide_string(data, 8);
    // The name starts right after the relationship id: its 4-byte count at 8, then two bytes per
    // unit. An id of "rId1" puts the name at 12 + 2 * 4 = 20; a null id has no units and puts it
    // at 12.
    std::string name = wide_string(data, 12 + 2 * std::size_t{data.u32(8) == 0xFFFFFFFF ? 0 : data.u32(8)});
    auto target = rels.find(rel_id);
    if (target == rels.end()) return;
    SheetGrid grid(budget);
    // Cells carry only their column, so the row of the latest row header has to persist between
    // records.
    std::uint32_t row = 0;
    for_each_record(package.zip().read(target->second).value_or(""), budget,
                    [&](std::uint32_t cell_type, const ByteView& cell) {
                      if (cell_type == kRowHeader) {
                        row = cell.u32(0);
                      } else if (cell_type >= 1 && cell_type <= 11) {
                        grid.set(row, cell.u32(0), cell_value(cell_type, cell, shared, styles));
                      }
                    });
    grid.render(out, name);
  });
  return out.finish();
}

}  // namespace rag::anydoc
