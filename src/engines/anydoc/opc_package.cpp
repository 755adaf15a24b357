/*
 * Finds and parses the parts of a zip package by following its relationship files. Lookups build
 * the name of a part's relationship file, load it through load_xml and resolve targets against the
 * source part. Absence is reported as false or an empty result, except by require_xml, which
 * throws. The lookups keep no cache, so each call reads and parses its XML again.
 */
#include "engines/anydoc/opc_package.hpp"

#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

// "word/document.xml" gives "word/_rels/document.xml.rels"; the empty name, standing for the
// package itself, gives "_rels/.rels".
std::string rels_part_of(std::string_view part) {
  std::size_t split = part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1;
  std::string out(part.substr(0, split));
  out.append("_rels/").append(part.substr(split)).append(".rels");
  return out;
}

}  // namespace

bool OpcPackage::load_xml(std::string_view part, pugi::xml_document& doc) {
  auto bytes = zip_.read(part);
  if (!bytes) return false;
  parse_xml_part(doc, *bytes, budget_, part);
  return true;
}

bool OpcPackage::stream_xml(std::string_view part, XmlEvents& events) {
  XmlStreamParser parser(events, budget_, part);
  // Pieces go to the parser as they arrive, so the inflated part is not gathered here; finish runs
  // only once the whole part was fed.
  if (!zip_.read_pieces(part, [&](std::string_view piece) { parser.feed(piece); })) return false;
  parser.finish();
  return true;
}

void OpcPackage::require_xml(std::string_view part, pugi::xml_document& doc) {
  if (!load_xml(part, doc)) {
    throw ConversionError(FailureKind::missing_part, "the package lacks its part " + std::string(part));
  }
}

std::map<std::string, std::string> OpcPackage::relationships(std::string_view part) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  if (!load_xml(rels_part_of(part), doc)) return out;
  for (pugi::xml_node rel : child(doc, "Relationships").children()) {
    // External targets lie outside the package and have no part path to resolve.
    if (local_name(rel) != "Relationship" || attribute(rel, "TargetMode") == "External") continue;
    out[std::string(attribute(rel, "Id"))] = resolve_part_path(part, attribute(rel, "Target"));
  }
  return out;
}

std::string OpcPackage::related_part(std::string_view part, std::string_view type_suffix) {
  pugi::xml_document doc;
  if (!load_xml(rels_part_of(part), doc)) return "";
  for (pugi::xml_node rel : child(doc, "Relationships").children()) {
    std::string_view type = attribute(rel, "Type");
    // Only the end of the type is compared, because the URI before it differs between OOXML
    // variants.
    if (type.size() >= type_suffix.size() && type.substr(type.size() - type_suffix.size()) == type_suffix &&
        attribute(rel, "TargetMode") != "External") {
      return resolve_part_path(part, attribute(rel, "Target"));
    }
  }
  return "";
}

std::string OpcPackage::main_part() { return related_part("", "/officeDocument"); }

std::string OpcPackage::content_type(std::string_view part) {
  pugi::xml_document doc;
  if (!load_xml("[Content_Types].xml", doc)) return "";
  pugi::xml_node types = child(doc, "Types");
  // Override entries name parts with a leading slash, while callers pass names without one.
  std::string with_slash(1, '/');
  with_slash.append(part);
  for (pugi::xml_node n : types.children()) {
    if (local_name(n) == "Override" && attribute(n, "PartName") == with_slash)
      return std::string(attribute(n, "ContentType"));
  }
  std::size_t dot = part.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : part.substr(dot + 1);
  for (pugi::xml_node n : types.children()) {
    if (local_name(n) == "Default" && attribute(n, "Extension") == ext) return std::string(attribute(n, "ContentType"));
  }
  return "";
}

}  // namespace rag::anydoc
