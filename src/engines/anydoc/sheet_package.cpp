// OOXML workbooks: each sheet as a table, shared strings resolved, dates shown as dates.
#include <charconv>
#include <vector>

#include "engines/anydoc/cell_values.hpp"
#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/sheet_grid.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

int to_int(std::string_view text, int fallback) {
  int value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Text of a rich or plain string item, phonetic runs left out.
std::string string_item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node c : item.children()) {
    std::string_view name = local_name(c);
    if (name == "t") out += c.text().get();
    if (name == "r") out += text_of_elements(c, "t");
  }
  return out;
}

class SheetReader {
 public:
  SheetReader(OpcPackage& package, const std::string& main_part)
      : package_(package), main_part_(main_part), out_(package.budget()) {}

  std::string run() {
    pugi::xml_document workbook;
    package_.require_xml(main_part_, workbook);
    pugi::xml_node root = child(workbook, "workbook");
    date_offset_ = attribute(child(root, "workbookPr"), "date1904") == "1" ||
                           attribute(child(root, "workbookPr"), "date1904") == "true"
                       ? kDate1904Offset
                       : 0;
    load_shared_strings();
    load_styles();
    auto rels = package_.relationships(main_part_);
    for (pugi::xml_node sheet : child(root, "sheets").children()) {
      if (local_name(sheet) != "sheet") continue;
      auto target = rels.find(std::string(relationship_id(sheet)));
      if (target == rels.end()) continue;
      SheetGrid grid(package_.budget());
      pugi::xml_document doc;
      if (!package_.load_xml(target->second, doc)) continue;
      read_sheet(doc, grid);
      grid.render(out_, attribute(sheet, "name"));
    }
    return out_.finish();
  }

 private:
  void load_shared_strings() {
    std::string part = package_.related_part(main_part_, "/sharedStrings");
    pugi::xml_document doc;
    if (part.empty() || !package_.load_xml(part, doc)) return;
    for (pugi::xml_node si : child(doc, "sst").children()) {
      if (local_name(si) == "si") shared_.push_back(string_item_text(si));
    }
  }

  void load_styles() {
    std::string part = package_.related_part(main_part_, "/styles");
    pugi::xml_document doc;
    if (part.empty() || !package_.load_xml(part, doc)) return;
    pugi::xml_node root = child(doc, "styleSheet");
    std::map<int, std::string> codes;
    for (pugi::xml_node f : child(root, "numFmts").children()) {
      codes[to_int(attribute(f, "numFmtId"), -1)] = attribute(f, "formatCode");
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      int id = to_int(attribute(xf, "numFmtId"), 0);
      auto code = codes.find(id);
      date_styles_.push_back(is_date_format(id, code == codes.end() ? "" : code->second));
    }
  }

  void read_sheet(const pugi::xml_document& doc, SheetGrid& grid) {
    std::uint32_t next_row = 0;
    for (pugi::xml_node row : descend(doc, "worksheet/sheetData").children()) {
      if (local_name(row) != "row") continue;
      package_.budget().check_time();
      std::uint32_t row_index = next_row;
      if (int r = to_int(attribute(row, "r"), 0); r > 0) row_index = static_cast<std::uint32_t>(r - 1);
      std::uint32_t next_column = 0;
      for (pugi::xml_node c : row.children()) {
        if (local_name(c) != "c") continue;
        std::string_view ref = attribute(c, "r");
        std::uint32_t column = column_of_reference(ref).value_or(next_column);
        grid.set(row_of_reference(ref).value_or(row_index), column, cell_text(c));
        next_column = column + 1;
      }
      next_row = row_index + 1;
    }
  }

  std::string cell_text(const pugi::xml_node& c) const {
    std::string_view type = attribute(c, "t");
    std::string_view value = child(c, "v").text().get();
    if (type == "s") {
      std::size_t index = static_cast<std::size_t>(to_int(value, -1));
      return index < shared_.size() ? shared_[index] : std::string();
    }
    if (type == "inlineStr") return string_item_text(child(c, "is"));
    if (type == "b") return value == "1" ? "TRUE" : "FALSE";
    if (type == "str" || type == "e") return std::string(value);
    std::size_t style = static_cast<std::size_t>(to_int(attribute(c, "s"), 0));
    double number = 0;
    auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
    if (style < date_styles_.size() && date_styles_[style] && parsed.ec == std::errc()) {
      return date_serial_text(number + date_offset_);
    }
    return number_text(value);
  }

  OpcPackage& package_;
  std::string main_part_;
  MarkdownBuilder out_;
  std::vector<std::string> shared_;
  std::vector<bool> date_styles_;
  int date_offset_ = 0;
};

}  // namespace

std::string read_sheet_package(OpcPackage& package, const std::string& main_part) {
  return SheetReader(package, main_part).run();
}

}  // namespace rag::anydoc
