/*
 * Keeps each token text once: ids_ owns the strings as its keys and texts_ points at them by id,
 * so the two must grow and be cleared together.
 */
#include "stores/bm25_terms.hpp"

namespace rag {

std::pair<BM25Terms::Id, bool> BM25Terms::intern(std::string_view token) {
  if (const auto found = ids_.find(token); found != ids_.end()) return {found->second, false};
  const auto id = static_cast<Id>(texts_.size());
  texts_.push_back(&ids_.emplace(std::string(token), id).first->first);
  return {id, true};
}

const BM25Terms::Id* BM25Terms::find(std::string_view token) const {
  const auto found = ids_.find(token);
  return found == ids_.end() ? nullptr : &found->second;
}

void BM25Terms::clear() {
  ids_.clear();
  texts_.clear();
}

}  // namespace rag
