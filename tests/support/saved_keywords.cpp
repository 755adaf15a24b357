/*
 * Loads the BM25 store under data_dir and picks out the chunk ids mapped to one paper, joining the
 * store's id list with its chunk-to-paper map.
 */
#include "support/saved_keywords.hpp"

#include "stores/keyword/bm25_store.hpp"

#include <unordered_map>

namespace rag::test {

std::vector<std::string> saved_keyword_chunks(const std::filesystem::path& data_dir, const std::string& paper_id) {
  BM25Store keywords(data_dir / "bm25");
  keywords.load();
  std::unordered_map<std::string, std::string> paper_of;
  for (auto& [chunk_id, paper] : keywords.chunk_paper_map()) paper_of.emplace(std::move(chunk_id), std::move(paper));
  std::vector<std::string> out;
  for (auto& chunk_id : keywords.chunk_ids()) {
    // A chunk id with no paper in the map is left out.
    const auto found = paper_of.find(chunk_id);
    if (found != paper_of.end() && found->second == paper_id) out.push_back(std::move(chunk_id));
  }
  return out;
}

}  // namespace rag::test
