// The keyword index's map from chunk id to paper id. It keeps insertion order the way the
// saved file lists it: a new chunk id goes to the end, reassigning one keeps its place, and
// removing all chunks of a paper costs the size of that paper, not of the map. Each chunk id and
// each paper id is held once, however many mappings name it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rag {

//! Chunk id to paper id, in the order the mappings are merged.
using ChunkPaperPairs = std::vector<std::pair<std::string, std::string>>;

class ChunkPaperMap {
 public:
  //! Paper of a chunk id, or nullptr when the id has no mapping.
  const std::string* find(std::string_view chunk_id) const;

  //! Maps chunk_id to paper_id; returns true when it replaced a different paper.
  bool assign(std::string_view chunk_id, std::string_view paper_id);

  //! Removes every mapping to paper_id.
  void erase_paper(const std::string& paper_id);

  void clear();
  //! Room for n mappings, for a map about to be filled.
  void reserve(std::size_t n);
  std::size_t size() const { return index_.size(); }

  //! Calls fn(chunk_id, paper_id) for every mapping, in insertion order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& slot : slots_)
      if (slot.chunk_id) fn(*slot.chunk_id, *slot.paper_id);
  }

 private:
  struct Slot {
    const std::string* chunk_id;  //!< key in index_; nullptr once removed
    const std::string* paper_id;  //!< key in by_paper_: each paper id is held once
  };
  //! Lets the maps be searched with a string_view, without making a std::string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  void compact();

  std::vector<Slot> slots_;                     //!< insertion order
  TextMap<std::size_t> index_;                  //!< chunk id -> slot
  TextMap<std::vector<std::size_t>> by_paper_;  //!< may list stale slots
};

}  // namespace rag
