/*
 * Collects table text by walking direct tr and tc children by local name, so the prefix does not
 * matter; a row without cells stays as an empty row.
 */
#include "engines/anydoc/ooxml_table.hpp"

#include "engines/anydoc/xml_part.hpp"

namespace rag::anydoc {

TableRows ooxml_table_rows(const pugi::xml_node& table,
                           const std::function<std::string(const pugi::xml_node&)>& cell_text) {
  TableRows rows;
  for (pugi::xml_node tr : table.children()) {
    if (local_name(tr) != "tr") continue;
    std::vector<std::string> row;
    for (pugi::xml_node tc : tr.children()) {
      if (local_name(tc) == "tc") row.push_back(cell_text(tc));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace rag::anydoc
