// Tuning of the hybrid search: fusion constant, fetch sizes, candidate pool and keyword fallback,
// and whether and how far the re-ranker re-orders.
#pragma once

#include <optional>

namespace rag {

struct RetrievalConfig {
  int rrf_k = 60;
  int candidate_multiplier = 4;
  int dense_fetch = 40;
  int bm25_fetch = 40;
  bool keyword_fallback = false;  //!< answer from the keyword index alone when embedding fails
};

struct RerankConfig {
  bool enabled = true;
  std::optional<int> top_n;
};

}  // namespace rag
