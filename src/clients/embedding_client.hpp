// EmbeddingClient turns texts into vectors through an OpenAI-compatible embeddings service:
// batches of at most batch_size texts, at most max_concurrency requests of this client in
// flight (shared by every caller), each batch retried with exponential back-off and jitter.
// With an embedding store, texts whose vectors it holds are not sent again.
#pragma once

#include "base/fair_semaphore.hpp"
#include "http/http_client.hpp"
#include "metrics/model_request_metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag {
class EmbeddingCache;
}

namespace rag::clients {

using Embedding = std::vector<double>;

//! The service answered with another number of vectors than texts were sent.
class EmbeddingCountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EmbeddingClientSettings {
  std::string api_key;   //!< sent as a bearer token, never logged
  std::string base_url;  //!< the endpoint is this without trailing "/" + "/embeddings"
  std::string model;
  int batch_size = 0;         //!< texts per request, at least 1
  int max_concurrency = 0;    //!< requests in flight at once, at least 1
  int max_retries = 0;        //!< attempts per batch, the first included, at least 1
  double base_backoff = 0.0;  //!< seconds
  double timeout = 60.0;      //!< seconds for each phase of one request
  int dimension = 0;          //!< the configured vector length (0: not given); part of a stored vector's key
};

class EmbeddingClient {
 public:
  //! Throws std::invalid_argument when a count is below 1. With a cache, vectors are looked up
  //! there first and every vector the service returns is stored there.
  explicit EmbeddingClient(EmbeddingClientSettings settings, http::HttpClientOptions http_options = {},
                           std::shared_ptr<EmbeddingCache> cache = nullptr, metrics::ModelRequestMetrics metrics = {});
  // Virtual so that the pipeline can be tried against services that answer unusually.
  virtual ~EmbeddingClient() = default;

  //! One vector per text, in input order; an empty input sends nothing, and neither do texts
  //! whose vectors the cache holds.
  virtual boost::asio::awaitable<std::vector<Embedding>> embed(std::vector<std::string> texts);
  //! The only vector of a one-text request.
  virtual boost::asio::awaitable<Embedding> embed_single(std::string text);
  //! A search query's vector: its request waits for a slot ahead of import batches, so that a
  //! search waits behind at most the requests in flight, not behind queued imports.
  virtual boost::asio::awaitable<Embedding> embed_query(std::string text);
  //! The length of the first vector of the first successful answer, absent before it.
  std::optional<std::size_t> dimension() const { return dimension_; }
  //! Closes the connection pool; a later request opens a new one.
  boost::asio::awaitable<void> close();

 private:
  //! embed(), its requests queued for slots with the given turn.
  boost::asio::awaitable<std::vector<Embedding>> embed_in_turn(std::vector<std::string> texts,
                                                               FairSemaphore::Turn turn);
  //! Sends every text, in batches; one vector per text, in input order.
  boost::asio::awaitable<std::vector<Embedding>> request_all(std::vector<std::string> texts, FairSemaphore::Turn turn);
  boost::asio::awaitable<std::vector<Embedding>> embed_batch(std::vector<std::string> batch, FairSemaphore::Turn turn);
  boost::asio::awaitable<std::vector<Embedding>> request_batch(const std::vector<std::string>& batch);

  EmbeddingClientSettings settings_;
  std::string endpoint_;
  http::HttpClient http_;
  metrics::ModelRequestMetrics metrics_;
  FairSemaphore slots_;                    // max_concurrency permits, FIFO across all callers, queries first
  std::optional<std::size_t> dimension_;   // set once by the first successful answer
  std::shared_ptr<EmbeddingCache> cache_;  // null: every text is sent
};

}  // namespace rag::clients
