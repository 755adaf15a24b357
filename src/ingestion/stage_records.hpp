// The records the index stage writes for a paper (store ids, the metadata stored with each
// vector, the summary chunk), and the rough table-row count taken after cleaning an OCR parse.
#pragma once

#include "ingestion/types.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace rag {

//! The store id of body chunk `index` of a paper: "{paper_id}:chunk_" and at least four digits.
std::string storage_chunk_id(std::string_view paper_id, std::size_t index);

//! The store id of a paper's summary chunk: "{paper_id}:summary".
std::string summary_chunk_id(std::string_view paper_id);

//! The metadata stored with body chunk `index`, taken from the chunk and its first anchor.
boost::json::object chunk_vector_metadata(std::string_view paper_id, std::size_t index, const Chunk& chunk);

//! The summary text of a paper row (title, keywords, abstract lines); "" when it has none.
std::string summary_text(const boost::json::object& paper);

//! The metadata stored with a paper's summary chunk.
boost::json::object summary_vector_metadata(std::string_view paper_id, const boost::json::value& year);

//! Markdown table rows (header and data rows; separator rows and rows of empty cells not).
int count_table_rows(std::string_view markdown);

}  // namespace rag
