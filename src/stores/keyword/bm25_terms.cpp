/*
 * Interns token texts through a linear-probing table. A text's id is its index in both texts_ and
 * hashes_, so the two must grow together. The probe in slot_of stops only at a match or an empty
 * slot, so intern grows the table first and find turns away an unallocated one.
 */
#include "stores/keyword/bm25_terms.hpp"

#include <functional>

namespace rag {

std::uint64_t BM25Terms::hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

std::size_t BM25Terms::slot_of(std::string_view token, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Id entry = slots_[i];
    if (entry == 0) return i;
    if (hashes_[entry - 1] == hash && texts_[entry - 1] == token) return i;
  }
}

std::pair<BM25Terms::Id, bool> BM25Terms::intern(std::string_view token) {
  // Keeps the table at most half full: 1024 slots take 512 texts, and the next call grows them
  // since 513 * 2 > 1024.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hash(token);
  const std::size_t slot = slot_of(token, h);
  if (slots_[slot] != 0) return {slots_[slot] - 1, false};
  const auto id = static_cast<Id>(texts_.size());
  texts_.emplace_back(token);
  hashes_.push_back(h);
  slots_[slot] = id + 1;
  return {id, true};
}

std::optional<BM25Terms::Id> BM25Terms::find(std::string_view token) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t slot = slot_of(token, hash(token));
  if (slots_[slot] == 0) return std::nullopt;
  return slots_[slot] - 1;
}

void BM25Terms::grow() {
  std::vector<Id> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (Id id = 0; id < texts_.size(); ++id) {
    // The texts are distinct, so the stored hashes are enough to place them and no text is
    // compared.
    std::size_t i = hashes_[id] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_ = std::move(slots);
}

void BM25Terms::clear() {
  texts_.clear();
  hashes_.clear();
  slots_.clear();
}

}  // namespace rag
