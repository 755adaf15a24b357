// Bounded XML parsing for package parts, and lookups by local name that ignore namespace prefixes.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

//! Parses one part. Too large or too deep → safety-limits; malformed → damaged. No DTD, no
//! external entities: pugixml never loads anything, and the document type declaration is skipped.
void parse_xml_part(pugi::xml_document& doc, std::string_view xml, ConversionBudget& budget,
                    std::string_view part_name);

//! The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
//! The attribute value of the attribute with this local name ("" when absent).
std::string_view attribute(const pugi::xml_node& node, std::string_view local);
//! The relationship id of an element (the prefixed "id" attribute, as r:id), "" when absent.
std::string_view relationship_id(const pugi::xml_node& node);
//! First child element with this local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local);
//! Follows a path of local names ("body/sheetData").
pugi::xml_node descend(pugi::xml_node node, std::string_view path);
//! First element in the subtree (node excluded) with this local name, in document order.
pugi::xml_node find_descendant(const pugi::xml_node& node, std::string_view local);
//! Concatenated text of every descendant element with this local name ("t" of a run), in order.
std::string text_of_elements(const pugi::xml_node& node, std::string_view local);

}  // namespace rag::anydoc
