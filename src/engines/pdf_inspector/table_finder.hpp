// Finds tables on a page from geometry: rows of three or more cells (runs separated by wide
// gaps) whose cells line up with the next row's, two rows or more in a row.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rag::pdf_inspector {

//! Position of a line in PageContent: (block index, line index).
using LineRef = std::pair<std::size_t, std::size_t>;

struct FoundTable {
  std::vector<std::vector<std::string>> rows;  //!< cell texts, top row first
  std::set<LineRef> lines;                     //!< the lines the table consumed
};

//! The tables of a page, top to bottom.
std::vector<FoundTable> find_tables(const PageContent& page);

//! The table as a Markdown pipe table (first row as header).
std::string render_pipe_table(const FoundTable& table);

}  // namespace rag::pdf_inspector
