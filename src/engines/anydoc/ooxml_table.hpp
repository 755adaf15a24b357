// Rows of an OOXML table (w:tbl of documents, a:tbl of slides): tr elements of tc cells.
#pragma once

#include <functional>
#include <string>

#include <pugixml.hpp>

#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {

//! One row per tr, one cell per tc, each cell's text given by cell_text(tc).
TableRows ooxml_table_rows(const pugi::xml_node& table,
                           const std::function<std::string(const pugi::xml_node&)>& cell_text);

}  // namespace rag::anydoc
