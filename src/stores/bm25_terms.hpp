// The keyword index's term dictionary: each distinct token text gets a dense id in the order
// the texts first arrive, and the text of an id is found without a second copy of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rag {

class BM25Terms {
 public:
  using Id = std::uint32_t;

  //! The id of token, and whether this call gave it.
  std::pair<Id, bool> intern(std::string_view token);
  //! The id of token, or nullptr when it has none.
  const Id* find(std::string_view token) const;
  const std::string& text(Id id) const { return *texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Id, Hash, std::equal_to<>> ids_;
  std::vector<const std::string*> texts_;  //!< keys of ids_, by id (map nodes never move)
};

}  // namespace rag
