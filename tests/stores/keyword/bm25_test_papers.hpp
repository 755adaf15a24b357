// Papers of numbered chunks for the keyword index's tests.
#pragma once

#include "stores/keyword/bm25_store.hpp"

#include <string>
#include <vector>

namespace rag {

// Takes the text by value, so it appends to its own copy and the caller's string stays as it was.
inline std::string label(std::string text, std::size_t n) { return text.append(std::to_string(n)); }

// The number goes after a fixed "000" and isn't padded to a width: paper "p" with first 9 and two
// contents gives "p:chunk_0009" and "p:chunk_00010". Pass a later first to extend a paper without
// repeating its ids.
inline std::vector<BM25Chunk> numbered_chunks(const std::string& paper, const std::vector<std::string>& contents,
                                              std::size_t first = 0) {
  std::vector<BM25Chunk> out;
  for (std::size_t i = 0; i < contents.size(); ++i)
    out.push_back({label(paper + ":chunk_000", first + i), contents[i]});
  return out;
}

inline ChunkPaperPairs mapping(const std::vector<BM25Chunk>& chunks, const std::string& paper) {
  ChunkPaperPairs out;
  for (const auto& c : chunks) out.emplace_back(c.chunk_id, paper);
  return out;
}

// The metadata is keyed by paper, and an empty meta passes an empty object rather than an entry
// with nothing in it.
inline void add_paper(BM25Store& store, const std::string& paper, const std::vector<std::string>& contents,
                      const boost::json::object& meta = {}, std::size_t first = 0) {
  const auto chunks = numbered_chunks(paper, contents, first);
  store.add_chunks(chunks, meta.empty() ? boost::json::object{} : boost::json::object{{paper, meta}},
                   mapping(chunks, paper));
}

}  // namespace rag
