// The records the vector store takes and gives: a chunk to write, the eleven-field chunk
// metadata record, a chunk read record and a query result; plus the conversion of a
// write's metadata map into stored column values.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rag {

//! A chunk handed to VectorStore::upsert.
struct UpsertChunk {
  std::string chunk_id;
  std::string content;
  std::vector<float> embedding;
  boost::json::object metadata;  //!< keys outside the stored columns are dropped
};

//! The metadata stored with every vector, in its fixed field order.
struct ChunkMetadata {
  std::string paper_id;
  std::int64_t chunk_index = 0;
  std::int64_t source_page = 0;
  std::string section_title;
  std::string chunk_type = "chunk";
  std::string file_hash;
  std::int64_t year = 0;
  std::string heading_path;
  std::string block_type = "paragraph";
  boost::json::array bbox;        //!< as decoded from the stored JSON text
  boost::json::array image_refs;  //!< as decoded from the stored JSON text

  //! The record as an insertion-ordered JSON object of eleven fields.
  boost::json::object to_json() const;
};

//! One chunk as read back: its id, text and metadata.
struct ChunkRead {
  std::string id;
  std::string document;
  ChunkMetadata metadata;
};

//! Four aligned lists ordered by ascending distance.
struct QueryResult {
  std::vector<std::string> ids;
  std::vector<float> distances;  //!< Euclidean distance, not squared
  std::vector<ChunkMetadata> metadatas;
  std::vector<std::string> documents;
};

//! Lenient integer: null, "", or anything unconvertible gives 0; numbers truncate toward zero.
std::int64_t safe_int(const boost::json::value& value);

//! A value as text the way the stored columns want it ("None", "True", 12.0, ...).
std::string value_to_text(const boost::json::value& value);

//! Converts a write's metadata map into the stored record (defaults for absent keys;
//! bbox elements become floats, image_refs elements become texts).
//! Throws std::invalid_argument when bbox is not a list of numbers.
ChunkMetadata metadata_from_map(const boost::json::object& metadata);

//! JSON text of a stored list: ", " between elements, non-ASCII escaped.
std::string stored_list_text(const boost::json::array& list);

//! The elements of a value as a list, unconverted; null gives the empty list.
boost::json::array value_as_list(const boost::json::value& value);

//! Decodes a stored JSON list text; anything that is not a list gives the empty list.
boost::json::array parse_stored_list(const std::string& text);

}  // namespace rag
