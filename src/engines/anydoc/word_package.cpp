// OOXML word processing: paragraphs with heading styles and list numbering, tables as pipe tables.
#include <map>

#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/ooxml_table.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks at the first character only: "3" gives 3 and "12" gives 1. Empty text or another first
// character gives -1, which callers use as "no value".
int digit_value(std::string_view text) {
  return !text.empty() && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : -1;
}

// Converts the main document part in one pass over its blocks. The style and numbering maps are
// filled before that pass, because read_paragraph() decides by them whether a paragraph is a
// heading, a list item or plain text.
class WordReader {
 public:
  WordReader(OpcPackage& package, const std::string& main_part)
      : package_(package), main_part_(main_part), out_(package.budget()) {}

  std::string run() {
    load_styles();
    load_numbering();
    pugi::xml_document doc;
    package_.require_xml(main_part_, doc);
    pugi::xml_node body = descend(doc, "document/body");
    // The body is required, whereas missing styles or numbering only leave their maps empty.
    if (!body) throw ConversionError(FailureKind::damaged, "the document part has no body");
    read_blocks(body);
    return out_.finish();
  }

 private:
  // Heading level (1..6) of each paragraph style that is a heading.
  void load_styles() {
    std::string part = package_.related_part(main_part_, "/styles");
    pugi::xml_document doc;
    if (part.empty() || !package_.load_xml(part, doc)) return;
    for (pugi::xml_node style : child(doc, "styles").children()) {
      if (local_name(style) != "style") continue;
      // Lower case makes "Heading 1" and "heading 1" the same style name.
      std::string name = lower(attribute(child(style, "name"), "val"));
      int level = 0;
      if (name == "title") {
        level = 1;
      } else if (name.rfind("heading ", 0) == 0 && digit_value(name.substr(8)) > 0) {
        // The digit follows the eight characters of "heading ", so "heading 2" gives level 2.
        // Outline levels below start at 0, so an outline value of 1 gives level 2 as well.
        level = digit_value(name.substr(8));
      } else if (int outline = digit_value(attribute(descend(style, "pPr/outlineLvl"), "val")); outline >= 0) {
        level = outline + 1;
      }
      // Styles without a level are not stored, which lets a paragraph using one still be judged by
      // its own outline level or numbering.
      if (level > 0) heading_styles_[std::string(attribute(style, "styleId"))] = level;
    }
  }

  // Whether each (numId, level) is an ordered list.
  void load_numbering() {
    std::string part = package_.related_part(main_part_, "/numbering");
    pugi::xml_document doc;
    if (part.empty() || !package_.load_xml(part, doc)) return;
    // The nodes are handles into doc, so this map is usable only while doc exists.
    std::map<std::string, pugi::xml_node> abstracts;
    pugi::xml_node root = child(doc, "numbering");
    for (pugi::xml_node n : root.children()) {
      if (local_name(n) == "abstractNum") abstracts[std::string(attribute(n, "abstractNumId"))] = n;
    }
    // The second loop runs after all definitions are known, so a num may stand before the
    // abstractNum it refers to.
    for (pugi::xml_node n : root.children()) {
      if (local_name(n) != "num") continue;
      auto found = abstracts.find(std::string(attribute(child(n, "abstractNumId"), "val")));
      if (found == abstracts.end()) continue;
      for (pugi::xml_node lvl : found->second.children()) {
        if (local_name(lvl) != "lvl") continue;
        std::string_view format = attribute(child(lvl, "numFmt"), "val");
        // A num with id 3 whose level 0 is decimal stores "3/0" as true. A missing format,
        // "bullet" and "none" store false.
        ordered_[std::string(attribute(n, "numId")) + "/" + std::string(attribute(lvl, "ilvl"))] =
            !format.empty() && format != "bullet" && format != "none";
      }
    }
  }

  void read_blocks(const pugi::xml_node& container) {
    for (pugi::xml_node node : container.children()) {
      package_.budget().check_time();
      std::string_view name = local_name(node);
      if (name == "p") {
        read_paragraph(node);
      } else if (name == "tbl") {
        read_table(node);
      } else if (name == "sdt") {
        // A content control is unwrapped in place. One without sdtContent gives a null node, which
        // has no children to read.
        read_blocks(child(node, "sdtContent"));
      }
    }
  }

  void read_paragraph(const pugi::xml_node& p) {
    std::string text = paragraph_text(p);
    pugi::xml_node props = child(p, "pPr");
    std::string style(attribute(child(props, "pStyle"), "val"));
    int outline = digit_value(attribute(child(props, "outlineLvl"), "val"));
    // The order of these tests sets the precedence: heading style, then the paragraph's own
    // outline level, then numbering. A numbered heading therefore comes out as a heading and not
    // as a list item.
    if (auto h = heading_styles_.find(style); h != heading_styles_.end()) {
      // The paragraph's outline level also starts at 0, so 0 gives heading 1. The value 9, which
      // marks body text, is no heading.
      out_.heading(h->second, text);
    } else if (outline >= 0 && outline < 9) {
      // A numId of 0 switches numbering off, so such a paragraph is plain text.
      out_.heading(outline + 1, text);
    } else if (pugi::xml_node num = child(props, "numPr"); num && attribute(child(num, "numId"), "val") != "0") {
      std::string level(attribute(child(num, "ilvl"), "val"));
      // The key has to be built as in load_numbering(). A paragraph with numId 3 and no level
      // looks up "3/0".
      std::string key = std::string(attribute(child(num, "numId"), "val")) + "/" + (level.empty() ? "0" : level);
      auto ordered = ordered_.find(key);
      // A missing level is -1 and is raised to 0. A key without an entry gives an unordered item.
      out_.list_item(text, std::max(0, digit_value(level)), ordered != ordered_.end() && ordered->second);
    } else {
      out_.paragraph(text);
    }
  }

  // Text of runs in order: t, tab and line breaks; deleted text and field codes are skipped.
  static std::string paragraph_text(const pugi::xml_node& p) {
    std::string out;
    append_text(p, out);
    return out;
  }

  // Elements not named here are entered, so text inside runs, hyperlinks and insertions is found
  // at whatever depth it lies.
  static void append_text(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node c : node.children()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = local_name(c);
      if (name == "t") {
        out += c.text().get();
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "br" || name == "cr") {
        out += '\n';
      } else if (name == "del" || name == "instrText" || name == "pPr" || name == "rPr" || name == "fldData") {
        continue;
      } else {
        append_text(c, out);
      }
    }
  }

  void read_table(const pugi::xml_node& table) {
    out_.table(ooxml_table_rows(table, [](const pugi::xml_node& tc) {
      std::string cell;
      for (pugi::xml_node p : tc.children()) {
        if (local_name(p) != "p") continue;
        std::string text = paragraph_text(p);
        // Empty paragraphs are left out, so a cell has no blank lines and no break at its start.
        if (text.empty()) continue;
        if (!cell.empty()) cell += '\n';
        cell += text;
      }
      return cell;
    }));
  }

  OpcPackage& package_;
  std::string main_part_;
  MarkdownBuilder out_;
  // Maps a style id to its heading level.
  std::map<std::string, int> heading_styles_;
  // Maps "numId/ilvl" to whether that list level is ordered.
  std::map<std::string, bool> ordered_;
};

}  // namespace

std::string read_word_package(OpcPackage& package, const std::string& main_part) {
  return WordReader(package, main_part).run();
}

}  // namespace rag::anydoc
