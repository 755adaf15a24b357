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
  //! Seconds a whole search may take (the query's embedding and the rerank wait for what is
  //! left of it); 0 or less means the default.
  double search_timeout = 20.0;

  //! search_timeout, or the default when it is 0 or less.
  double search_deadline_seconds() const { return search_timeout > 0 ? search_timeout : RetrievalConfig{}.search_timeout; }
};

struct RerankConfig {
  bool enabled = true;
  std::optional<int> top_n;
};

}  // namespace rag
