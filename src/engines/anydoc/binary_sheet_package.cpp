// Binary workbooks (.xlsb): BIFF12 records of the workbook, shared-string and sheet parts.
#include <vector>

#include "engines/anydoc/byte_view.hpp"
#include "engines/anydoc/cell_values.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/sheet_grid.hpp"

namespace rag::anydoc {
namespace {

constexpr std::uint32_t kRowHeader = 0;
constexpr std::uint32_t kSharedStringItem = 19;
constexpr std::uint32_t kBundleSheet = 156;

// Calls visit(type, body) for every record; type and size are 7-bit variable-length integers.
template <typename Visit>
void for_each_record(std::string_view part, ConversionBudget& budget, Visit visit) {
  ByteView view(part);
  std::size_t at = 0;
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
    if (++count % 4096 == 0) budget.check_time();
    std::uint32_t type = varint(2);
    std::uint32_t size = varint(4);
    std::string_view body = view.bytes(at, size);
    at += size;
    visit(type, ByteView(body));
  }
}

// XLWideString: a count of UTF-16 units, then the units.
std::string wide_string(const ByteView& data, std::size_t at) {
  std::uint32_t count = data.u32(at);
  if (count == 0xFFFFFFFF) return {};
  return utf16le_to_utf8(data.bytes(at + 4, std::size_t{count} * 2));
}

std::string cell_value(std::uint32_t type, const ByteView& data, const std::vector<std::string>& shared) {
  switch (type) {
    case 2: return number_text(rk_number(data.u32(8)));
    case 3: case 11: return "#ERROR";
    case 4: case 10: return data.u8(8) ? "TRUE" : "FALSE";
    case 5: case 9: return number_text(data.f64(8));
    case 6: case 8: return wide_string(data, 8);
    case 7: {
      std::uint32_t index = data.u32(8);
      return index < shared.size() ? shared[index] : std::string();
    }
    default: return {};
  }
}

}  // namespace

std::string read_binary_sheet_package(OpcPackage& package, const std::string& main_part) {
  ConversionBudget& budget = package.budget();
  auto workbook = package.zip().read(main_part).value_or("");
  std::vector<std::string> shared;
  if (std::string part = package.related_part(main_part, "/sharedStrings"); !part.empty()) {
    for_each_record(package.zip().read(part).value_or(""), budget, [&](std::uint32_t type, const ByteView& data) {
      if (type == kSharedStringItem) shared.push_back(wide_string(data, 1));
    });
  }
  auto rels = package.relationships(main_part);
  MarkdownBuilder out(budget);
  for_each_record(workbook, budget, [&](std::uint32_t type, const ByteView& data) {
    if (type != kBundleSheet) return;
    std::string rel_id = wide_string(data, 8);
    std::string name = wide_string(data, 12 + 2 * std::size_t{data.u32(8) == 0xFFFFFFFF ? 0 : data.u32(8)});
    auto target = rels.find(rel_id);
    if (target == rels.end()) return;
    SheetGrid grid(budget);
    std::uint32_t row = 0;
    for_each_record(package.zip().read(target->second).value_or(""), budget, [&](std::uint32_t cell_type, const ByteView& cell) {
      if (cell_type == kRowHeader) {
        row = cell.u32(0);
      } else if (cell_type >= 1 && cell_type <= 11) {
        grid.set(row, cell.u32(0), cell_value(cell_type, cell, shared));
      }
    });
    grid.render(out, name);
  });
  return out.finish();
}

}  // namespace rag::anydoc
