// HybridRetriever answers a search: dense (query embedding against the vector index) and
// keyword (BM25) rankings fused by reciprocal rank fusion, optionally re-ordered by an
// outside reranker, within an optional scope of papers narrowed by publication year.
#pragma once

#include "metrics/search_metrics.hpp"
#include "retrieval/retrieval_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag {

struct ChunkRead;
class ChunkRecords;
class KeywordIndex;
class SQLiteStore;
class VectorIndex;
namespace clients {
class EmbeddingClient;
class RerankerClient;
}  // namespace clients

//! A search that cannot embed its query: no embedding service is configured, or it failed and
//! the keyword fallback is off. The message says so, for the client.
class QueryEmbeddingFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! One returned chunk.
struct RetrievalResult {
  std::string chunk_id;
  std::string content;
  double score = 0;              //!< the fused RRF score, also after reranking
  boost::json::object metadata;  //!< the stored chunk metadata plus "_fusion"
  std::string paper_id;
  std::vector<std::string> images;

  boost::json::object to_dict() const;
};

//! The answer of one search: its results, and whether the dense channel was left out because
//! the embedding service failed (keyword fallback).
struct SearchAnswer {
  std::vector<RetrievalResult> results;
  bool dense_unavailable = false;
};

//! A search ran past its deadline (retrieval.search_timeout) waiting for the embedding service.
class SearchDeadlineExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! One fused entry: a chunk id, its RRF score and where it came from.
struct FusedEntry {
  std::string chunk_id;
  double score = 0;
  boost::json::object fusion;  //!< dense_rank, dense_distance, bm25_rank, bm25_score
};

struct DenseHit {
  std::string chunk_id;
  std::optional<double> distance;
};

struct KeywordHit {
  std::string chunk_id;
  std::optional<double> score;
};

//! Reciprocal rank fusion of two best-first lists: each chunk scores the sum of 1 / (k + rank)
//! over the lists that hold it (its last occurrence in a list gives its rank). Highest score
//! first; equal scores keep the order in which the chunks were first seen (dense list first).
std::vector<FusedEntry> _rrf_fusion(const std::vector<DenseHit>& dense, const std::vector<KeywordHit>& bm25, int k);

struct SearchRequest {
  std::string query{};
  std::optional<std::vector<std::string>> keywords{};  //!< replace query as the BM25 text
  std::string description{};                           //!< replaces query as the dense text
  std::int64_t top_k = 10;
  std::optional<std::vector<std::string>> paper_ids{};
  std::optional<std::int64_t> year_from{};  //!< inclusive bounds, with a scope only
  std::optional<std::int64_t> year_to{};
};

class HybridRetriever {
 public:
  //! The chunks' texts come from `records`, their vectors from `vectors` and their keywords from
  //! `keywords`; sqlite, when given, holds the years that narrow a scope.
  HybridRetriever(std::shared_ptr<clients::EmbeddingClient> embedding, std::shared_ptr<VectorIndex> vectors,
                  std::shared_ptr<ChunkRecords> records, std::shared_ptr<KeywordIndex> keywords,
                  std::shared_ptr<SQLiteStore> sqlite = nullptr,
                  std::shared_ptr<clients::RerankerClient> reranker = nullptr, RetrievalConfig config = {},
                  RerankConfig rerank_config = {}, metrics::SearchMetrics metrics = {});

  bool has_reranker() const { return reranker_ != nullptr; }

  //! The results of one search, best first (reranker order when reranked). When the embedding
  //! service fails, or does not answer before the search's deadline, the failure propagates
  //! (SearchDeadlineExceeded at the deadline), or with the keyword fallback configured the
  //! keyword channel answers alone. A rerank that misses the deadline is skipped as a failed one
  //! is. Every search is timed and counted in the search metrics.
  boost::asio::awaitable<SearchAnswer> search(SearchRequest request);

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  //! The ranked results; sets dense_unavailable when the keyword channel answered alone.
  boost::asio::awaitable<std::vector<RetrievalResult>> ranked_results(SearchRequest request, Deadline deadline,
                                                                      bool& dense_unavailable);
  //! Reads the records of the entries into `records`.
  boost::asio::awaitable<void> read_records(const std::vector<const FusedEntry*>& entries,
                                            std::map<std::string, ChunkRead>& records);
  //! The first candidate_count fused entries in the reranker's order, their records read into
  //! `records`; the fused top_k when the reranker fails, misses the deadline or keeps nothing, and
  //! none when no candidate has a record.
  boost::asio::awaitable<std::vector<const FusedEntry*>> reranked(const std::string& query,
                                                                  const std::vector<FusedEntry>& fused,
                                                                  std::size_t candidate_count, std::size_t top_k,
                                                                  Deadline deadline,
                                                                  std::map<std::string, ChunkRead>& records);
  //! The query's embedding, or nullopt when the service failed or missed the deadline and the
  //! fallback is configured.
  boost::asio::awaitable<std::optional<std::vector<float>>> embed_query(const std::string& text, Deadline deadline);
  //! The dense channel's hits (none for an empty text); sets dense_unavailable when the embedding
  //! service failed and the fallback is configured.
  boost::asio::awaitable<std::vector<DenseHit>> dense_hits(std::string text,
                                                           std::optional<std::vector<std::string>> scope,
                                                           Deadline deadline, bool& dense_unavailable);
  //! The keyword channel's hits.
  boost::asio::awaitable<std::vector<KeywordHit>> keyword_hits(std::string text, std::vector<std::string> scope);

  //! The scope after the year filter; nullopt = no scope; an empty list = nothing left.
  std::optional<std::vector<std::string>> scope_of(const SearchRequest& request);

  std::shared_ptr<clients::EmbeddingClient> embedding_;
  std::shared_ptr<VectorIndex> vectors_;
  std::shared_ptr<ChunkRecords> records_;
  std::shared_ptr<KeywordIndex> keywords_;
  std::shared_ptr<SQLiteStore> sqlite_;
  std::shared_ptr<clients::RerankerClient> reranker_;
  RetrievalConfig config_;
  RerankConfig rerank_config_;
  metrics::SearchMetrics metrics_;
};

}  // namespace rag
