// RerankerClient asks a reranking service to order candidate texts by relevance to a query
// (POST {base}/rerank), retrying a failed call with exponential back-off and a small jitter.
// The retriever falls back to its own order when a call fails.
#pragma once

#include "http/http_client.hpp"
#include "metrics/model_request_metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rag::clients {

//! A position in the documents sent and its relevance score.
using RerankPair = std::pair<std::int64_t, double>;

struct RerankerClientSettings {
  std::string api_key;   //!< sent as a bearer token, never logged
  std::string base_url;  //!< the endpoint is this without trailing "/" + "/rerank"
  std::string model = "BAAI/bge-reranker-v2-m3";
  double timeout = 2.0;       //!< seconds for each phase of one request
  int max_retries = 2;        //!< attempts per call, the first included, at least 1
  double base_backoff = 0.3;  //!< seconds
};

class RerankerClient {
 public:
  explicit RerankerClient(RerankerClientSettings settings, http::HttpClientOptions http_options = {},
                          metrics::ModelRequestMetrics metrics = {});

  //! Pairs best first, at most top_n of them (all documents when absent or larger).
  //! Throws std::invalid_argument, sending nothing, when max_retries is below 1.
  boost::asio::awaitable<std::vector<RerankPair>> rerank(std::string query, std::vector<std::string> documents,
                                                         std::optional<std::int64_t> top_n = std::nullopt);
  //! Closes the connection pool; a later request opens a new one.
  boost::asio::awaitable<void> close();

 private:
  boost::asio::awaitable<std::vector<RerankPair>> request(const std::string& body);

  RerankerClientSettings settings_;
  std::string endpoint_;
  http::HttpClient http_;
  metrics::ModelRequestMetrics metrics_;
};

}  // namespace rag::clients
