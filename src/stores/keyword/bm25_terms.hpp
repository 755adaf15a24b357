// The keyword index's term dictionary: each distinct token text gets a dense id in the order
// the texts first arrive. An open-addressing table of ids keyed by the texts' hashes keeps a
// lookup to one or two probes of a flat array: loading an index looks up every token it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag {

class BM25Terms {
 public:
  using Id = std::uint32_t;

  //! The id of token, and whether this call gave it.
  std::pair<Id, bool> intern(std::string_view token);
  //! The id of token, or nullopt when it has none.
  std::optional<Id> find(std::string_view token) const;
  const std::string& text(Id id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  void clear();

 private:
  static std::uint64_t hash(std::string_view token);
  //! The slot that holds token's id, or the empty slot where it would go.
  std::size_t slot_of(std::string_view token, std::uint64_t hash) const;
  void grow();

  std::vector<std::string> texts_;     //!< by id
  std::vector<std::uint64_t> hashes_;  //!< by id
  std::vector<Id> slots_;              //!< id + 1, or 0 for an empty slot; size a power of two
};

}  // namespace rag
