// OOXML presentations: slides in presentation order, each with its title, text boxes and tables.
#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/ooxml_table.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

// Text of one drawing paragraph: runs, fields and line breaks.
std::string drawing_paragraph_text(const pugi::xml_node& p) {
  // A run or field without a t child adds nothing, as pugixml returns an empty string for a
  // missing node.
  std::string out;
  for (pugi::xml_node c : p.children()) {
    std::string_view name = local_name(c);
    if (name == "r" || name == "fld") out += child(c, "t").text().get();
    if (name == "br") out += '\n';
  }
  return out;
}

std::string text_body_text(const pugi::xml_node& body) {
  std::string out;
  for (pugi::xml_node p : body.children()) {
    if (local_name(p) != "p") continue;
    // The break depends on the text so far, so empty paragraphs at the start leave no blank lines
    // while later ones do: "", "a", "", "b" gives "a\n\nb".
    if (!out.empty()) out += '\n';
    out += drawing_paragraph_text(p);
  }
  return out;
}

// Follows the slide id list rather than part names, so the output has the order of the
// presentation.
class SlideReader {
 public:
  SlideReader(OpcPackage& package, const std::string& main_part)
      : package_(package), main_part_(main_part), out_(package.budget()) {}

  std::string run() {
    pugi::xml_document presentation;
    package_.require_xml(main_part_, presentation);
    auto rels = package_.relationships(main_part_);
    std::size_t number = 0;
    for (pugi::xml_node id : descend(presentation, "presentation/sldIdLst").children()) {
      if (local_name(id) != "sldId") continue;
      auto target = rels.find(std::string(relationship_id(id)));
      pugi::xml_document slide;
      if (target == rels.end() || !package_.load_xml(target->second, slide)) continue;
      package_.budget().check_time();
      // The number grows only after a slide has loaded. If the second of three slides cannot be
      // read, the others are headed as 1 and 2.
      read_slide(slide, ++number);
    }
    return out_.finish();
  }

 private:
  void read_slide(const pugi::xml_document& slide, std::size_t number) {
    pugi::xml_node tree = descend(slide, "sld/cSld/spTree");
    std::string title;
    // The title is searched before anything is written, because its shape may come after other
    // shapes in the tree.
    find_title(tree, title);
    out_.heading(2, slide_heading(number, title));
    read_shapes(tree);
  }

  static bool is_title(const pugi::xml_node& shape) {
    // A shape that is no placeholder gives an empty type here and counts as ordinary text.
    std::string_view type = attribute(descend(shape, "nvSpPr/nvPr/ph"), "type");
    return type == "title" || type == "ctrTitle";
  }

  static void find_title(const pugi::xml_node& tree, std::string& title) {
    for (pugi::xml_node shape : tree.children()) {
      if (local_name(shape) == "sp" && is_title(shape)) {
        // The first title shape in tree order wins, and its paragraphs are joined with line
        // breaks.
        title = text_body_text(child(shape, "txBody"));
        return;
      }
    }
  }

  void read_shapes(const pugi::xml_node& tree) {
    for (pugi::xml_node shape : tree.children()) {
      std::string_view name = local_name(shape);
      // The shape used for the heading is passed over, so its text does not appear twice.
      if (name == "sp" && !is_title(shape)) {
        for (pugi::xml_node p : child(shape, "txBody").children()) {
          if (local_name(p) == "p") out_.paragraph(drawing_paragraph_text(p));
        }
      } else if (name == "grpSp") {
        // A group is read where it stands, which keeps its shapes in order with their neighbours.
        read_shapes(shape);
      } else if (name == "graphicFrame") {
        // A frame without a table inside, such as a chart, adds nothing.
        if (pugi::xml_node table = find_descendant(shape, "tbl")) {
          out_.table(
              ooxml_table_rows(table, [](const pugi::xml_node& tc) { return text_body_text(child(tc, "txBody")); }));
        }
      }
    }
  }

  OpcPackage& package_;
  std::string main_part_;
  MarkdownBuilder out_;
};

}  // namespace

std::string read_slide_package(OpcPackage& package, const std::string& main_part) {
  return SlideReader(package, main_part).run();
}

}  // namespace rag::anydoc
