// The text that the keyword index tokenizes for a chunk: its content, followed for a paper's
// first entry by the paper's title, authors, year and keywords.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace rag {

//! content, then (when meta is given) each present metadata field, joined by single blanks:
//! title and authors when not empty, year when not null (0 included), keywords when not empty
//! (a list element by element, another value as its text).
std::string bm25_entry_text(std::string_view content, const boost::json::object* meta);

}  // namespace rag
