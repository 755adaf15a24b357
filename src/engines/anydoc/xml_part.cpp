/*
 * Parses XML parts within the limits of a budget and offers lookups that ignore namespace
 * prefixes. The nesting check and the subtree searches share one stack-based walk. Node lookups
 * return a null node when nothing matches and accept one as input, so callers can chain them and
 * test only the end result. The returned views point into the document, which has to outlive them.
 */
#include "engines/anydoc/xml_part.hpp"

#include <vector>

#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {
namespace {

// Walks the subtree without recursion, calling visit(node, depth) for every element.
template <typename Visit>
void walk_elements(const pugi::xml_node& root, Visit visit) {
  // Siblings are pushed last to first, so they are popped in document order. The root itself is
  // not visited, its children have depth 1, and a false result from visit ends the walk.
  std::vector<std::pair<pugi::xml_node, std::uint32_t>> stack;
  for (pugi::xml_node c = root.last_child(); c; c = c.previous_sibling()) stack.emplace_back(c, 1);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.type() != pugi::node_element) continue;
    if (!visit(node, depth)) return;
    for (pugi::xml_node c = node.last_child(); c; c = c.previous_sibling()) stack.emplace_back(c, depth + 1);
  }
}

}  // namespace

void parse_xml_part(pugi::xml_document& doc, std::string_view xml, ConversionBudget& budget,
                    std::string_view part_name) {
  budget.check_time();
  // The size is compared before parsing, because the tree takes memory on top of the text. A part
  // of exactly the limit is accepted.
  if (xml.size() > budget.limits().max_xml_bytes)
    exceeded("part bytes of " + std::string(part_name), budget.limits().max_xml_bytes);
  // The extra flag keeps white space that is the only content of its element. Without it a run
  // holding a single space would be empty and the words around it would join.
  pugi::xml_parse_result result =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
  if (!result) {
    throw ConversionError(FailureKind::damaged,
                          "malformed XML in " + std::string(part_name) + ": " + result.description());
  }
  std::uint32_t max_depth = budget.limits().max_xml_depth;
  bool too_deep = false;
  // The walk stops at the first element beyond the limit: with a limit of 3, an element at depth 4
  // is refused.
  walk_elements(doc, [&](const pugi::xml_node&, std::uint32_t depth) {
    too_deep = depth > max_depth;
    return !too_deep;
  });
  if (too_deep) throw ConversionError(FailureKind::safety_limits, "XML nested too deeply: " + std::string(part_name));
}

std::string_view local_name(const pugi::xml_node& node) {
  // "w:p" gives "p". Text nodes have no name and give an empty view.
  std::string_view name = node.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view attribute(const pugi::xml_node& node, std::string_view local) {
  // The first match in document order wins, whatever its prefix. A missing attribute and an empty
  // one look the same to the caller.
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view name = a.name();
    std::size_t colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a.value();
  }
  return {};
}

std::string_view relationship_id(const pugi::xml_node& node) {
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view name = a.name();
    // The prefix is required because an element may carry a plain id next to r:id, as sldId does,
    // and only the prefixed one names a relationship.
    if (name.size() > 3 && name.ends_with(":id")) return a.value();
  }
  return {};
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

// Takes one path step for each turn: "sld/cSld" looks for sld, then for cSld inside it. The first
// matching child is followed at each step, a missing step ends with a null node, and an empty path
// returns the node itself.
pugi::xml_node descend(pugi::xml_node node, std::string_view path) {
  while (node && !path.empty()) {
    std::size_t slash = path.find('/');
    node = child(node, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

pugi::xml_node find_descendant(const pugi::xml_node& node, std::string_view local) {
  pugi::xml_node found;
  walk_elements(node, [&](const pugi::xml_node& n, std::uint32_t) {
    if (local_name(n) == local) found = n;
    // Returning false at the first match ends the walk, so the result is the earliest one in
    // document order.
    return !found;
  });
  return found;
}

std::string text_of_elements(const pugi::xml_node& node, std::string_view local) {
  std::string out;
  walk_elements(node, [&](const pugi::xml_node& n, std::uint32_t) {
    // The walk goes on below a match, so matching elements nested in it add their text as well.
    if (local_name(n) == local) out += n.text().get();
    return true;
  });
  return out;
}

}  // namespace rag::anydoc
