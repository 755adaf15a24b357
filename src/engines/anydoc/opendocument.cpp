// OpenDocument text, spreadsheets and presentations, read from content.xml.
#include <algorithm>
#include <charconv>

#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/sheet_grid.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

// The result is at least 1: from_chars leaves the preset 1 alone when the attribute is missing,
// not a number or too large, and an explicit 0 is raised to 1. Callers can thus add it to a
// position and always advance.
std::uint64_t repeat_count(const pugi::xml_node& node, std::string_view attr) {
  std::uint64_t value = 1;
  std::string_view text = attribute(node, attr);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value == 0 ? 1 : value;
}

// Text of a paragraph or heading: spans, links, spaces, tabs and line breaks; notes and annotations skipped.
void append_odf_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    std::string_view name = local_name(c);
    if (name == "s") {
      // Capped at 1000 spaces, so one short element cannot demand a huge string.
      out.append(std::min<std::uint64_t>(repeat_count(c, "c"), 1000), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name != "note" && name != "annotation" && name != "bookmark-ref" && name != "frame") {
      // Spans, links and other inline wrappers are entered recursively, which keeps their text in
      // reading order.
      append_odf_text(c, out);
    }
  }
}

std::string odf_text(const pugi::xml_node& node) {
  std::string out;
  append_odf_text(node, out);
  return out;
}

// Text of a cell: its paragraphs joined by line breaks.
std::string cell_text(const pugi::xml_node& cell) {
  std::string out;
  for (pugi::xml_node p : cell.children()) {
    if (local_name(p) != "p" && local_name(p) != "h") continue;
    // The break is added only after earlier text, so paragraphs "", "a", "b" give "a\nb" without a
    // leading line.
    if (!out.empty()) out += '\n';
    out += odf_text(p);
  }
  return out;
}

// Walks the document body once and writes to a single MarkdownBuilder in reading order. Text goes
// through read_blocks, sheets through read_spreadsheet and slides through read_pages; tables in
// all three share read_table_rows. One reader serves one document, because out_ keeps
// accumulating.
class OdfReader {
 public:
  explicit OdfReader(ConversionBudget& budget) : budget_(budget), out_(budget) {}

  std::string run(const pugi::xml_node& body) {
    for (pugi::xml_node kind : body.children()) {
      std::string_view name = local_name(kind);
      if (name == "text") read_blocks(kind, 0);
      if (name == "spreadsheet") read_spreadsheet(kind);
      if (name == "presentation" || name == "drawing") read_pages(kind);
    }
    return out_.finish();
  }

 private:
  void read_blocks(const pugi::xml_node& container, int list_level) {
    for (pugi::xml_node node : container.children()) {
      // Checked per node, so a long run of blocks cannot outlast the time budget unnoticed.
      budget_.check_time();
      std::string_view name = local_name(node);
      if (name == "h") {
        std::string_view level = attribute(node, "outline-level");
        // A heading without an outline level becomes level 1.
        out_.heading(level.empty() ? 1 : std::clamp(level[0] - '0', 1, 6), odf_text(node));
      } else if (name == "p") {
        out_.paragraph(odf_text(node));
      } else if (name == "list") {
        read_list(node, list_level);
      } else if (name == "table") {
        // The grid resolves repeat counts and covered cells into positions before the rows become
        // a pipe table.
        SheetGrid grid(budget_);
        read_table_rows(node, grid);
        out_.table(grid.rows());
      } else if (name == "section" || name == "index-body" || name == "text-box" || name == "soft-page-break") {
        // These wrappers add no nesting of their own, so the list level passes through unchanged.
        read_blocks(node, list_level);
      } else if (name.ends_with("-index") || name == "table-of-content") {
        // Only the body of an index is read; if it is missing, the null node has no children and
        // nothing is written.
        read_blocks(child(node, "index-body"), list_level);
      }
    }
  }

  // Each paragraph or heading of an item becomes its own bullet at this level, and a nested list
  // goes one level deeper. Numbering is not read from the list style, so items are written as
  // unordered.
  void read_list(const pugi::xml_node& list, int level) {
    for (pugi::xml_node item : list.children()) {
      if (local_name(item) != "list-item" && local_name(item) != "list-header") continue;
      for (pugi::xml_node c : item.children()) {
        std::string_view name = local_name(c);
        if (name == "p" || name == "h") out_.list_item(odf_text(c), level, false);
        if (name == "list") read_list(c, level + 1);
      }
    }
  }

  // Rows and cells with their repeat counts; repeated empty cells only move the position.
  void read_table_rows(const pugi::xml_node& table, SheetGrid& grid) {
    // One counter is passed by reference through header rows and row groups, so rows in nested
    // containers continue the numbering instead of restarting at 0.
    std::uint64_t row = 0;
    read_row_container(table, grid, row);
  }

  void read_row_container(const pugi::xml_node& container, SheetGrid& grid, std::uint64_t& row) {
    for (pugi::xml_node node : container.children()) {
      std::string_view name = local_name(node);
      if (name == "table-row") {
        std::uint64_t repeat = repeat_count(node, "number-rows-repeated");
        bool empty = true;
        // The row is read again for each repeat, because each copy fills its own grid position.
        // The UINT32_MAX bound keeps the cast to a 32-bit row lossless.
        for (std::uint64_t r = 0; r < repeat && row + r < UINT32_MAX; ++r) {
          empty = !read_row(node, grid, static_cast<std::uint32_t>(row + r));
          // One empty reading proves that all repeats are empty, so a filler row repeated a
          // million times costs a single pass.
          if (empty) break;
        }
        // Advances by the full count even after the early break: an empty row at 3 repeated 1000
        // times puts the next one at 1003.
        row += repeat;
        budget_.check_time();
      } else if (name == "table-header-rows" || name == "table-rows" || name == "table-row-group") {
        read_row_container(node, grid, row);
      }
    }
  }

  // Returns whether the row held any text.
  bool read_row(const pugi::xml_node& row_node, SheetGrid& grid, std::uint32_t row) {
    std::uint64_t column = 0;
    bool any = false;
    for (pugi::xml_node cell : row_node.children()) {
      std::string_view name = local_name(cell);
      // Covered cells lie under a merged neighbour but still take up columns; leaving them out
      // would shift the cells after them to the left.
      if (name != "table-cell" && name != "covered-table-cell") continue;
      std::uint64_t repeat = repeat_count(cell, "number-columns-repeated");
      std::string text = cell_text(cell);
      if (!text.empty()) {
        any = true;
        // Text is copied into each repeated column, while empty cells only move the position: "a",
        // an empty cell repeated 3 times, then "b" puts "b" in column 4.
        for (std::uint64_t c = 0; c < repeat && column + c < UINT32_MAX; ++c) {
          grid.set(row, static_cast<std::uint32_t>(column + c), text);
        }
      }
      column += repeat;
    }
    return any;
  }

  void read_spreadsheet(const pugi::xml_node& spreadsheet) {
    for (pugi::xml_node table : spreadsheet.children()) {
      if (local_name(table) != "table") continue;
      // A fresh grid per sheet, so row and column positions start again at 0.
      SheetGrid grid(budget_);
      read_table_rows(table, grid);
      grid.render(out_, attribute(table, "name"));
    }
  }

  void read_pages(const pugi::xml_node& presentation) {
    std::size_t number = 0;
    for (pugi::xml_node page : presentation.children()) {
      if (local_name(page) != "page") continue;
      std::string title;
      // The title is looked up before the shapes are read, because the heading has to precede the
      // slide's content. With several title frames, the last one wins.
      for (pugi::xml_node frame : page.children()) {
        if (local_name(frame) == "frame" && attribute(frame, "class") == "title")
          title = cell_text(child(frame, "text-box"));
      }
      // The number rises for untitled pages too, so it matches the page's place in the
      // presentation.
      out_.heading(2, slide_heading(++number, title));
      read_shapes(page);
    }
  }

  void read_shapes(const pugi::xml_node& container) {
    for (pugi::xml_node shape : container.children()) {
      std::string_view name = local_name(shape);
      // The title already stands in the slide heading and would appear twice; speaker notes are
      // left out.
      if (name == "notes" || attribute(shape, "class") == "title") continue;
      if (name == "g") {
        read_shapes(shape);
      } else if (name == "frame") {
        for (pugi::xml_node content : shape.children()) {
          if (local_name(content) == "text-box") read_blocks(content, 0);
          if (local_name(content) == "table") {
            SheetGrid grid(budget_);
            read_table_rows(content, grid);
            out_.table(grid.rows());
          }
        }
      } else if (child(shape, "p") || child(shape, "list")) {
        read_blocks(shape, 0);
      }
    }
  }

  ConversionBudget& budget_;
  MarkdownBuilder out_;
};

}  // namespace

std::string read_opendocument(ZipPackage& zip, std::string_view mimetype, ConversionBudget& budget) {
  // Encryption is tested before content.xml is parsed, since encrypted content would fail there as
  // broken XML and hide the real cause.
  if (zip.has("META-INF/manifest.xml")) {
    auto manifest = zip.read("META-INF/manifest.xml");
    if (manifest && manifest->find("encryption-data") != std::string::npos) {
      throw ConversionError(FailureKind::encrypted, "the OpenDocument package is encrypted");
    }
  }
  auto content = zip.read("content.xml");
  if (!content) throw ConversionError(FailureKind::missing_part, "the OpenDocument package lacks content.xml");
  pugi::xml_document doc;
  parse_xml_part(doc, *content, budget, "content.xml");
  pugi::xml_node body = descend(doc, "document-content/body");
  if (!body) throw ConversionError(FailureKind::damaged, "content.xml has no document body");
  // Substrings are matched, so variants such as "opendocument.text-template" pass too. An empty
  // mimetype is accepted, and the body's own elements then decide how it is read.
  if (!mimetype.empty() && mimetype.find("opendocument.text") == std::string_view::npos &&
      mimetype.find("opendocument.spreadsheet") == std::string_view::npos &&
      mimetype.find("opendocument.presentation") == std::string_view::npos &&
      mimetype.find("opendocument.graphics") == std::string_view::npos) {
    throw ConversionError(FailureKind::unsupported, "unsupported OpenDocument type: " + std::string(mimetype));
  }
  return OdfReader(budget).run(body);
}

}  // namespace rag::anydoc
