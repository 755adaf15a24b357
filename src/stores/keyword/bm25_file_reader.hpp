// Reads bm25_data.json in place from a mapping, in one pass (in two parts at once, with a reader
// made for that layout, where the file has the layout this index writes; with a general JSON
// parser otherwise), straight into the shapes the keyword index keeps:
// tokens become term ids as they are read, chunk ids and texts are copied into one arena, and a
// chunk's content that equals its tokenized text is not kept a second time.
#pragma once

#include "stores/keyword/bm25_terms.hpp"
#include "stores/keyword/chunk_paper_map.hpp"
#include "stores/keyword/text_arena.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

struct BM25FileData {
  BM25Terms terms;
  TextArena texts;  //!< holds the chunk ids and texts below
  std::vector<std::string_view> chunk_ids;
  std::vector<std::string_view> raw_texts;  //!< the tokenized text of each entry
  std::vector<std::vector<BM25Terms::Id>> tokens;
  std::vector<std::optional<std::string_view>> contents;  //!< nullopt: the same as the raw text
  ChunkPaperMap chunk_papers;                             //!< the file's chunk_paper_map, in its order
  std::uint64_t bytes = 0;                                //!< size of the file read
};

//! The file's entries; throws std::runtime_error when it is malformed or the entry lists
//! differ in length. Missing or misaligned contents are replaced by the raw texts (logged).
BM25FileData read_bm25_file(const std::filesystem::path& path);

}  // namespace rag
