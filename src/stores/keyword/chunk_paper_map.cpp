/*
 * Keeps three structures in step: slots_ holds the order, index_ finds a chunk's slot and
 * by_paper_ lists a paper's slots. Slots point at the maps' own keys, which stay put when an
 * unordered_map rehashes. Removal leaves holes in slots_ until compact closes them.
 */
#include "stores/keyword/chunk_paper_map.hpp"

namespace rag {

const std::string* ChunkPaperMap::find(std::string_view chunk_id) const {
  const auto found = index_.find(chunk_id);
  return found == index_.end() ? nullptr : slots_[found->second].paper_id;
}

bool ChunkPaperMap::assign(std::string_view chunk_id, std::string_view paper_id) {
  auto it = index_.find(chunk_id);
  const bool inserted = it == index_.end();
  if (inserted) it = index_.emplace(std::string(chunk_id), slots_.size()).first;
  if (!inserted && *slots_[it->second].paper_id == paper_id) return false;
  auto paper = by_paper_.find(paper_id);
  if (paper == by_paper_.end()) paper = by_paper_.emplace(std::string(paper_id), std::vector<std::size_t>{}).first;
  auto& [paper_key, paper_slots] = *paper;
  // On a reassignment the old paper's list keeps this slot too; erase_paper recognises it as
  // stale.
  paper_slots.push_back(it->second);
  if (inserted) {
    slots_.push_back(Slot{&it->first, &paper_key});
    return false;
  }
  slots_[it->second].paper_id = &paper_key;
  return true;
}

void ChunkPaperMap::erase_paper(const std::string& paper_id) {
  const auto found = by_paper_.find(paper_id);
  if (found == by_paper_.end()) return;
  for (std::size_t at : found->second) {
    Slot& slot = slots_[at];
    // Comparing addresses is enough, as each paper id is one key. A chunk moved from A to B and
    // back is listed twice under A; the first visit nulls the slot and the second skips it.
    if (!slot.chunk_id || slot.paper_id != &found->first) continue;  // stale: reassigned or removed
    const std::string* key = slot.chunk_id;
    slot.chunk_id = nullptr;
    slot.paper_id = nullptr;
    index_.erase(*key);
  }
  by_paper_.erase(found);
  // With 100 mappings left, compaction waits until there are more than 264 slots, so its cost is
  // spread over many removals.
  if (slots_.size() > 2 * index_.size() + 64) compact();
}

void ChunkPaperMap::clear() {
  slots_.clear();
  index_.clear();
  by_paper_.clear();
}

void ChunkPaperMap::reserve(std::size_t n) {
  slots_.reserve(n);
  index_.reserve(n);
}

void ChunkPaperMap::compact() {
  // The slots point at by_paper_'s keys: the new map is filled before the old one goes.
  std::vector<Slot> kept;
  kept.reserve(index_.size());
  TextMap<std::vector<std::size_t>> by_paper;
  for (const Slot& slot : slots_) {
    if (!slot.chunk_id) continue;
    index_[*slot.chunk_id] = kept.size();
    auto& [paper_key, paper_slots] = *by_paper.try_emplace(*slot.paper_id).first;
    paper_slots.push_back(kept.size());
    kept.push_back(Slot{slot.chunk_id, &paper_key});
  }
  slots_ = std::move(kept);
  by_paper_ = std::move(by_paper);
}

}  // namespace rag
