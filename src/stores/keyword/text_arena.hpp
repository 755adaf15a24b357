// Texts held in a few large blocks instead of one heap allocation each: the keyword index keeps
// some hundred thousand chunk ids and texts, and loading them one allocation at a time costs
// more in the allocator and in page faults than reading them. Texts are never freed one by one;
// the owner copies what it keeps into a new arena when most of an old one is garbage.
#pragma once

#include "base/populated_memory.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace rag {

class TextArena {
 public:
  //! A copy of text that lives as long as the arena (moves of the arena included).
  std::string_view store(std::string_view text);
  //! Makes room for at least bytes more without a new block, for texts whose total is known.
  void reserve(std::size_t bytes);
  //! Bytes handed out by store() since the arena was made or cleared.
  std::size_t used() const { return used_; }
  //! Frees every block: every text stored so far is gone.
  void clear();

 private:
  void add_block(std::size_t at_least);

  std::vector<PopulatedMemory> blocks_;
  std::size_t next_ = 0;  //!< first free byte of the last block
  std::size_t used_ = 0;
};

}  // namespace rag
