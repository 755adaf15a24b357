// Tuning of the hybrid search: fusion constant, fetch sizes, candidate pool and keyword fallback,
// and whether and how far the re-ranker re-orders.
#pragma once

#include <optional>
#include <string>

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
};

//! Re-ranking and the reranker client's settings; the client exists only when `enabled` is set
//! and `api_key` and a usable `base_url` are given.
struct RerankConfig {
  bool enabled = false;
  std::optional<int> top_n;  //!< results kept after re-ranking; unset: the search's own count
  std::string api_key;
  std::string base_url;
  std::string model = "BAAI/bge-reranker-v2-m3";
  double timeout = 2.0;       //!< seconds
  int max_retries = 2;        //!< attempts per call, the first included
  double base_backoff = 0.3;  //!< seconds
};

}  // namespace rag
