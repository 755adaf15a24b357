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

// from_chars leaves value untouched when it finds no number or one out of range, so empty or
// non-numeric text gives the fallback. Characters after the digits are ignored: "12x" gives 12.
int to_int(std::string_view text, int fallback) {
  int value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Text of a rich or plain string item (a shared string's si, an inline cell's is) read from the
// events inside it: plain t children and the t of runs, phonetic runs left out.
class StringItem {
 public:
  //! Starts collecting for an item element opened at depth.
  void open(std::uint32_t depth) {
    // Depth 0 stands for "closed", so an item has to be opened at depth 1 or more.
    depth_ = depth;
    text_.clear();
  }
  bool is_open() const { return depth_ != 0; }
  void start(std::string_view name, std::uint32_t depth) {
    // Only a direct child changes counted_, and the choice holds for its whole subtree: a t inside
    // r is kept, while a t inside another child, such as a phonetic run, is dropped.
    if (depth == depth_ + 1) counted_ = name == "t" || name == "r";
    if (counted_ && name == "t") in_text_ = true;
  }
  //! Ends an element; true when it closes the item itself.
  bool end(std::string_view name, std::uint32_t depth) {
    if (name == "t") in_text_ = false;
    // Inner elements end at a greater depth, so only the item's own end tag closes it. The text
    // stays readable through value() until the next open().
    if (depth != depth_) return false;
    depth_ = 0;
    return true;
  }
  void text(std::string_view piece) {
    if (in_text_) text_ += piece;
  }
  const std::string& value() const { return text_; }

 private:
  std::uint32_t depth_ = 0;  //!< depth of the item element, 0 when no item is open
  bool counted_ = false;     //!< whether the current child of the item holds counted text
  bool in_text_ = false;
  std::string text_;
};

// Shared strings held as one text with the end of each item, a few bytes besides the text itself.
class SharedStrings : public XmlEvents {
 public:
  // Item i runs from the end of item i-1 to its own end. For the items "ab", "" and "cde" the ends
  // are 2, 2 and 5, so index 2 starts at 2 and has length 3. An index past the last item gives an
  // empty view. The view points into text_ and is valid only while no more items are added.
  std::string_view at(std::size_t index) const {
    if (index >= ends_.size()) return {};
    std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

  void start(std::string_view name, const XmlAttributes&, std::uint32_t depth) override {
    // An open item gets the event first, so elements inside it are not tested as table or item
    // starts.
    if (item_.is_open()) {
      item_.start(name, depth);
    } else if (depth == 2 && name == "si" && in_table_) {
      item_.open(depth);
    } else if (depth == 1) {
      in_table_ = name == "sst";
    }
  }
  void end(std::string_view name, std::uint32_t depth) override {
    if (item_.is_open() && item_.end(name, depth)) {
      text_ += item_.value();
      // An empty item records an end as well; otherwise the indexes stored in cells would point at
      // the wrong strings after it.
      ends_.push_back(text_.size());
    }
  }
  void text(std::string_view piece) override { item_.text(piece); }

 private:
  bool in_table_ = false;
  StringItem item_;
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Turns a workbook into Markdown in one run(). Shared strings, date styles and the date offset are
// loaded first, because SheetCells calls cell_text() while a sheet is still being streamed. Each
// sheet then fills a grid of its own, which is rendered into the common output.
class SheetReader {
 public:
  SheetReader(OpcPackage& package, const std::string& main_part)
      : package_(package), main_part_(main_part), out_(package.budget()) {}

  std::string run() {
    pugi::xml_document workbook;
    package_.require_xml(main_part_, workbook);
    pugi::xml_node root = child(workbook, "workbook");
    // Without a workbookPr element the attribute is empty and the offset stays 0.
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
      // The sheet list gives order and names, and the relationships give the part to read. A sheet
      // whose id has no relationship is passed over.
      if (target == rels.end()) continue;
      SheetGrid grid(package_.budget());
      SheetCells cells(*this, grid);
      // Rendering comes after the stream has ended, since the table width depends on all cells.
      // When streaming returns false, the sheet leaves neither heading nor rows.
      if (!package_.stream_xml(target->second, cells)) continue;
      grid.render(out_, attribute(sheet, "name"));
    }
    return out_.finish();
  }

 private:
  void load_shared_strings() {
    std::string part = package_.related_part(main_part_, "/sharedStrings");
    // Without this part shared_ stays empty and lookups in it give empty text.
    if (!part.empty()) package_.stream_xml(part, shared_);
  }

  void load_styles() {
    std::string part = package_.related_part(main_part_, "/styles");
    pugi::xml_document doc;
    if (part.empty() || !package_.load_xml(part, doc)) return;
    pugi::xml_node root = child(doc, "styleSheet");
    // The custom format codes are collected first, so that the cellXfs loop can look them up by
    // id.
    std::map<int, std::string> codes;
    for (pugi::xml_node f : child(root, "numFmts").children()) {
      codes[to_int(attribute(f, "numFmtId"), -1)] = attribute(f, "formatCode");
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      int id = to_int(attribute(xf, "numFmtId"), 0);
      auto code = codes.find(id);
      // One flag is pushed for each child of cellXfs, because a cell's s attribute is a position
      // in that list; leaving one out would shift the styles after it. An id without a custom code
      // is judged with an empty code.
      date_styles_.push_back(is_date_format(id, code == codes.end() ? "" : code->second));
    }
  }

  // The cells of one sheet's part, taken from its events: worksheet/sheetData/row/c, with the
  // first v of a cell or its inline string.
  class SheetCells : public XmlEvents {
   public:
    SheetCells(const SheetReader& reader, SheetGrid& grid) : reader_(reader), grid_(grid) {}

    void start(std::string_view name, const XmlAttributes& attributes, std::uint32_t depth) override {
      // While an inline string is open it takes all start events, so the depth tests below see
      // only the sheet structure.
      if (inline_.is_open()) {
        inline_.start(name, depth);
        return;
      }
      if (depth == 1) in_worksheet_ = name == "worksheet";
      // The flags nest: a row counts only inside the first sheetData, a cell only inside a row,
      // and a value only inside a cell. Elements with the same names elsewhere are thus ignored.
      if (depth == 2) in_data_ = in_worksheet_ && name == "sheetData" && !data_seen_;
      if (!in_data_) return;
      if (depth == 3 && name == "row") open_row(attributes);
      if (depth == 4 && name == "c" && in_row_) open_cell(attributes);
      if (depth == 5 && in_cell_) {
        // A second v in the same cell is ignored, because value_seen_ is set when the first one
        // ends.
        in_value_ = name == "v" && !value_seen_;
        if (name == "is") inline_.open(depth);
      }
    }

    void end(std::string_view name, std::uint32_t depth) override {
      if (inline_.is_open()) {
        // The end tag of the inline string is used up here, so the next end at depth 4 closes the
        // cell.
        inline_.end(name, depth);
        return;
      }
      if (depth == 5 && in_value_) {
        in_value_ = false;
        value_seen_ = true;
      } else if (depth == 4 && in_cell_) {
        close_cell();
      } else if (depth == 3 && in_row_) {
        in_row_ = false;
        // A following row without a number continues from this one, even if this one had jumped
        // ahead.
        next_row_ = row_ + 1;
      } else if (depth == 2 && in_data_) {
        in_data_ = false;
        data_seen_ = true;
      }
    }

    void text(std::string_view piece) override {
      if (inline_.is_open()) {
        inline_.text(piece);
      } else if (in_value_) {
        value_ += piece;
      }
    }

   private:
    void open_row(const XmlAttributes& attributes) {
      reader_.package_.budget().check_time();
      in_row_ = true;
      row_ = next_row_;
      // Row numbers in the file start at 1 and grid rows at 0: r="5" gives row 4. A missing, zero
      // or unreadable number keeps the row after the previous one.
      if (int r = to_int(attributes.get("r"), 0); r > 0) row_ = static_cast<std::uint32_t>(r - 1);
      next_column_ = 0;
    }

    void open_cell(const XmlAttributes& attributes) {
      in_cell_ = true;
      value_seen_ = false;
      value_.clear();
      // The reset keeps the inline text of an earlier cell from showing up in an inlineStr cell
      // that has no is element.
      inline_ = StringItem();
      type_ = attributes.get("t");
      style_ = attributes.get("s");
      std::string_view ref = attributes.get("r");
      // The cell's own reference wins over its position. Without a usable one, the cell goes into
      // the current row, one column after the previous cell.
      cell_row_ = row_of_reference(ref).value_or(row_);
      column_ = column_of_reference(ref).value_or(next_column_);
    }

    void close_cell() {
      in_cell_ = false;
      std::string text = type_ == "inlineStr" ? inline_.value() : reader_.cell_text(type_, style_, value_);
      grid_.set(cell_row_, column_, std::move(text));
      // This advances for blank cells too, although the grid does not store them, so later cells
      // without a reference keep their columns.
      next_column_ = column_ + 1;
    }

    const SheetReader& reader_;
    SheetGrid& grid_;
    StringItem inline_;
    bool in_worksheet_ = false;
    bool in_data_ = false;
    bool data_seen_ = false;  //!< only the first sheetData holds the cells
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool value_seen_ = false;
    std::uint32_t row_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t cell_row_ = 0;
    std::uint32_t column_ = 0;
    std::uint32_t next_column_ = 0;
    std::string type_;
    std::string style_;
    std::string value_;
  };

  // Chooses the reading of the raw value by cell type. A type not named here is treated as a
  // number, which becomes a date when its style is flagged as one.
  std::string cell_text(std::string_view type, std::string_view style_text, std::string_view value) const {
    // An unreadable index becomes -1, which the cast turns into the largest size_t, so at() finds
    // nothing and returns empty text.
    if (type == "s") return std::string(shared_.at(static_cast<std::size_t>(to_int(value, -1))));
    if (type == "b") return value == "1" ? "TRUE" : "FALSE";
    if (type == "str" || type == "e") return std::string(value);
    // A missing style means style 0. A negative one turns into a huge index that fails the bounds
    // check below.
    std::size_t style = static_cast<std::size_t>(to_int(style_text, 0));
    double number = 0;
    auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
    // An empty value fails to parse, so a blank cell with a date style does not become a date.
    if (style < date_styles_.size() && date_styles_[style] && parsed.ec == std::errc()) {
      return date_serial_text(number + date_offset_);
    }
    return number_text(value);
  }

  OpcPackage& package_;
  std::string main_part_;
  MarkdownBuilder out_;
  SharedStrings shared_;
  // Indexed by the position of the style in cellXfs.
  std::vector<bool> date_styles_;
  int date_offset_ = 0;
};

}  // namespace

std::string read_sheet_package(OpcPackage& package, const std::string& main_part) {
  return SheetReader(package, main_part).run();
}

}  // namespace rag::anydoc
