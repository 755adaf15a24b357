/*
 * Compares feature sets, not counts: query "ab" has weights 1 + 0.5 + 0.5, document "abc" shares
 * just the trigram "#ab", so the score is 0.5 / 2 = 0.25.
 */
#include "lexical_reranker.hpp"

#include "text_features.hpp"

#include <unordered_set>

namespace rag::local_models {

double lexical_relevance(std::string_view query, std::string_view document) {
  std::unordered_set<std::string> present;
  for (auto& feature : text_features(document)) present.insert(std::move(feature.text));
  double total = 0.0;
  double found = 0.0;
  std::unordered_set<std::string> seen;
  for (const auto& feature : text_features(query)) {
    // Repeating a word in the query does not raise its share.
    if (!seen.insert(feature.text).second) continue;
    total += feature.weight;
    if (present.count(feature.text)) found += feature.weight;
  }
  return total > 0.0 ? found / total : 0.0;
}

}  // namespace rag::local_models
