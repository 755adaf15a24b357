/*
 * Walks an XHTML tree and turns it into calls on a MarkdownBuilder. Running text gathers in a
 * pending buffer, and each block element flushes that buffer before its own output, which keeps
 * everything in document order. Headings, list items and table cells are read by nested writers in
 * inline mode, whose buffer is handed back as text instead of being written. Tables pass through a
 * SheetGrid, so their cells are charged to the same budget.
 */
#include "engines/anydoc/xhtml_markdown.hpp"

#include <string>

#include "engines/anydoc/sheet_grid.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

bool is_block(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",      "div",    "section", "article", "blockquote", "pre",
                                                 "header", "footer", "aside",   "main",    "figure",     "figcaption",
                                                 "dl",     "dt",     "dd",      "hr",      "address",    "nav"};
  for (auto block : kBlocks) {
    if (name == block) return true;
  }
  return false;
}

int heading_level(std::string_view name) {
  // The result 0 means "no heading" and works as false in the conditions of visit(). The range
  // test keeps hr out.
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' ? name[1] - '0' : 0;
}

// Entities of HTML that XML parsers leave as written.
void replace_html_entities(std::string& text) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "},       {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"}, {"&hellip;", "\u2026"},
      {"&ldquo;", "\u201C"}, {"&rdquo;", "\u201D"}, {"&lsquo;", "\u2018"}, {"&rsquo;", "\u2019"},
      {"&copy;", "\u00A9"},  {"&middot;", "\u00B7"}};
  // Most text has no ampersand, so this saves one search for each entity.
  if (text.find('&') == std::string::npos) return;
  for (auto [entity, replacement] : kEntities) {
    // The search goes on behind the inserted text, so a replacement is not scanned again.
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + replacement.size())) {
      text.replace(at, entity.size(), replacement);
    }
  }
}

class XhtmlWriter {
 public:
  //! inline_only: collect the text of a cell or list item, block structure reduced to line breaks.
  XhtmlWriter(MarkdownBuilder& out, ConversionBudget& budget, bool inline_only = false)
      : out_(out), budget_(budget), inline_only_(inline_only) {}

  // The last flush writes text that stands after the final block child; without it that text would
  // be lost or run into the next paragraph.
  void block_children(const pugi::xml_node& node) {
    for (pugi::xml_node c : node.children()) visit(c);
    flush();
  }

 private:
  void visit(const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      std::string text = node.value();
      replace_html_entities(text);
      // White space of the markup collapses to single spaces, as a browser shows it.
      for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space) {
          // A space is added only after a visible character, so "a \n b" becomes "a b" and white
          // space at the start is dropped. The buffer lasts across text nodes, so a space on each
          // side of a tag also counts once.
          if (!pending_.empty() && pending_.back() != ' ' && pending_.back() != '\n') pending_ += ' ';
        } else {
          pending_ += c;
        }
      }
      return;
    }
    if (node.type() != pugi::node_element) return;
    std::string_view name = local_name(node);
    if (name == "script" || name == "style" || name == "head" || name == "title") return;
    if (name == "br") {
      // The break goes into the buffer without a flush, so both lines stay in one paragraph.
      pending_ += '\n';
    } else if (inline_only_) {
      bool block = is_block(name) || heading_level(name) || name == "li" || name == "tr";
      // A break is added only where none stands yet, so neighbouring blocks share one: two p
      // elements with "a" and "b" give "a\nb\n".
      if (block && !pending_.empty() && pending_.back() != '\n') pending_ += '\n';
      for (pugi::xml_node c : node.children()) visit(c);
      if (block && !pending_.empty() && pending_.back() != '\n') pending_ += '\n';
    } else if (int level = heading_level(name)) {
      // Text gathered before the heading has to be written first, or it would come out below it.
      // The list and table branches flush for the same reason.
      flush();
      out_.heading(level, inline_text(node));
    } else if (name == "ul" || name == "ol") {
      flush();
      list(node, name == "ol", 0);
    } else if (name == "table") {
      flush();
      table(node);
    } else if (is_block(name)) {
      flush();
      // The flush before this call ends the outer text, and block_children() flushes once more at
      // the end, so the block's text joins neither neighbour.
      block_children(node);
    } else {
      // Inline elements such as em or span add their text to the current paragraph.
      for (pugi::xml_node c : node.children()) visit(c);
    }
  }

  std::string inline_text(const pugi::xml_node& node) {
    // The inner writer gets the builder but does not write to it, since the inline branch of
    // visit() only appends to the buffer.
    XhtmlWriter inner(out_, budget_, true);
    for (pugi::xml_node c : node.children()) inner.visit(c);
    return inner.pending_;
  }

  void list(const pugi::xml_node& node, bool ordered, int level) {
    for (pugi::xml_node item : node.children()) {
      if (local_name(item) != "li") continue;
      std::string text;
      for (pugi::xml_node c : item.children()) {
        std::string_view name = local_name(c);
        if (c.type() == pugi::node_element && (name == "ul" || name == "ol")) {
          // The item's own text goes out before the nested list, so the parent stands above its
          // children, which are one level deeper. Clearing it keeps the text from being repeated
          // when the item ends.
          out_.list_item(text, level, ordered);
          text.clear();
          list(c, name == "ol", level + 1);
        } else {
          XhtmlWriter inner(out_, budget_, true);
          inner.visit(c);
          text += inner.pending_;
        }
      }
      out_.list_item(text, level, ordered);
    }
  }

  void table(const pugi::xml_node& node) {
    SheetGrid grid(budget_);
    std::uint32_t row = 0;
    collect_rows(node, grid, row);
    out_.table(grid.rows());
  }

  void collect_rows(const pugi::xml_node& node, SheetGrid& grid, std::uint32_t& row) {
    for (pugi::xml_node c : node.children()) {
      std::string_view name = local_name(c);
      if (name == "tr") {
        std::uint32_t column = 0;
        for (pugi::xml_node cell : c.children()) {
          // The column advances for blank cells too. The grid drops their text, but the cells
          // after them stay under the right header.
          if (local_name(cell) == "td" || local_name(cell) == "th") grid.set(row, column++, inline_text(cell));
        }
        ++row;
      } else if (name == "thead" || name == "tbody" || name == "tfoot") {
        // The row counter is shared by reference, so sections follow one another: after a thead
        // with one row, the tbody starts at row 1.
        collect_rows(c, grid, row);
      }
    }
  }

  void flush() {
    // Block boundaries pass through here, so a long document is checked against the time limit
    // while it is being converted.
    budget_.check_time();
    out_.paragraph(pending_);
    pending_.clear();
  }

  MarkdownBuilder& out_;
  ConversionBudget& budget_;
  bool inline_only_;
  // Text not yet written to the builder; in inline mode it is the result.
  std::string pending_;
};

}  // namespace

void append_xhtml_markdown(const pugi::xml_node& root, MarkdownBuilder& out, ConversionBudget& budget) {
  XhtmlWriter(out, budget).block_children(root);
}

}  // namespace rag::anydoc
