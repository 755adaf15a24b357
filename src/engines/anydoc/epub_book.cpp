// EPUB books: the content documents named by the package's spine, in reading order.
#include <map>

#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/xhtml_markdown.hpp"
#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {
namespace {

// Throws missing_part when the entry is absent, so callers go on only with a part that was found.
// The returned node is a handle into doc, which must outlive it.
pugi::xml_node load_required(ZipPackage& zip, std::string_view name, pugi::xml_document& doc,
                             ConversionBudget& budget) {
  auto bytes = zip.read(name);
  if (!bytes) throw ConversionError(FailureKind::missing_part, "the book lacks its part " + std::string(name));
  parse_xml_part(doc, *bytes, budget, name);
  return doc;
}

// Percent-escapes of hrefs ("chapter%201.xhtml") name zip entries unescaped.
std::string unescape_href(std::string_view href) {
  std::string out;
  for (std::size_t i = 0; i < href.size(); ++i) {
    // Two hex digits must follow, so a stray or cut-off sign ("100%", "%4") is copied as it stands
    // and stoi never gets text it would throw on. In "a%20b" the digits give byte 32, a space, and
    // i moves on to "b".
    if (href[i] == '%' && i + 2 < href.size() && std::isxdigit(static_cast<unsigned char>(href[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(href[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(href.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += href[i];
    }
  }
  return out;
}

}  // namespace

std::string read_epub(ZipPackage& zip, ConversionBudget& budget) {
  if (zip.has("META-INF/encryption.xml")) {
    throw ConversionError(FailureKind::encrypted, "the book's content is encrypted");
  }
  pugi::xml_document container;
  load_required(zip, "META-INF/container.xml", container, budget);
  std::string opf_path(attribute(find_descendant(container, "rootfile"), "full-path"));
  if (opf_path.empty()) throw ConversionError(FailureKind::missing_part, "the book names no package document");
  pugi::xml_document opf;
  load_required(zip, opf_path, opf, budget);
  pugi::xml_node package = child(opf, "package");
  std::map<std::string, std::string> manifest;
  for (pugi::xml_node item : child(package, "manifest").children()) {
    if (local_name(item) != "item") continue;
    std::string href = unescape_href(attribute(item, "href"));
    // What follows '#' points inside a page and is no part of the entry name; without one, find
    // gives npos and substr keeps the whole href. A repeated id keeps its last item.
    manifest[std::string(attribute(item, "id"))] = resolve_part_path(opf_path, href.substr(0, href.find('#')));
  }
  MarkdownBuilder out(budget);
  // The spine alone sets the order; the manifest only maps ids to paths. A reference with an
  // unknown id or an absent entry is passed over, whereas a missing package document ends the
  // conversion.
  for (pugi::xml_node ref : child(package, "spine").children()) {
    if (local_name(ref) != "itemref") continue;
    auto part = manifest.find(std::string(attribute(ref, "idref")));
    if (part == manifest.end()) continue;
    auto bytes = zip.read(part->second);
    if (!bytes) continue;
    pugi::xml_document page;
    parse_xml_part(page, *bytes, budget, part->second);
    pugi::xml_node body = descend(page, "html/body");
    // A page without html/body is rendered from its root element.
    append_xhtml_markdown(body ? body : page.document_element(), out, budget);
  }
  return out.finish();
}

}  // namespace rag::anydoc
