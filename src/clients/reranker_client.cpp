/*
 * Sends a query and its documents to a rerank endpoint and returns pairs of document index and
 * relevance score, best first. rerank() builds the JSON body once and hands request() to
 * run_with_retries as the attempt; request() does one POST, parses the answer and sorts it.
 * rerank() then trims that sorted list, so the cut relies on the order request() leaves.
 */
#include "clients/reranker_client.hpp"

#include "base/log.hpp"
#include "base/py_json.hpp"
#include "clients/retry_policy.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace rag::clients {

namespace json = boost::json;

RerankerClient::RerankerClient(RerankerClientSettings settings, http::HttpClientOptions http_options,
                               metrics::ModelRequestMetrics metrics)
    : settings_(std::move(settings)),
      endpoint_(http::endpoint_url(settings_.base_url, "/rerank")),
      http_(http::with_timeout(std::move(http_options), settings_.timeout)),
      metrics_(std::move(metrics)) {}

boost::asio::awaitable<std::vector<RerankPair>> RerankerClient::rerank(std::string query,
                                                                       std::vector<std::string> documents,
                                                                       std::optional<std::int64_t> top_n) {
  // Tested before the retry setting, so an empty list yields an empty result even when max_retries
  // is below 1.
  if (documents.empty()) co_return std::vector<RerankPair>{};
  // A client allowed no attempt fails each call; the retriever then keeps its fused order.
  if (settings_.max_retries < 1) {
    throw std::invalid_argument(
        fmt::format("RerankerClient: max_retries must be at least 1 (got {})", settings_.max_retries));
  }
  const auto count = static_cast<std::int64_t>(documents.size());
  // A top_n above the document count falls back to the count: with 5 documents, 10 becomes 5 and 3
  // stays 3. Zero and negative values pass through unchanged.
  const std::int64_t effective = top_n && *top_n <= count ? *top_n : count;

  json::object body;
  body["model"] = settings_.model;
  body["query"] = query;
  json::array texts;
  for (auto& document : documents) texts.emplace_back(std::move(document));
  body["documents"] = std::move(texts);
  body["top_n"] = effective;
  body["return_documents"] = false;
  const std::string payload = pyjson::dumps(body);

  const RetryPolicy policy{settings_.max_retries, settings_.base_backoff, 0.3};
  // Arguments of awaited calls are named locals: GCC 12 destroys a temporary argument of a
  // coroutine call inside co_await twice.
  auto attempt = [&]() { return request(payload); };
  auto warn = [&](double wait, int attempt_number, const std::string& reason) {
    log::larkspur().warn("Reranker 失败,{:.2f}s 后重试 ({}/{}): {}", wait, attempt_number, settings_.max_retries,
                         reason);
  };
  auto pairs = co_await run_with_retries<std::vector<RerankPair>>(policy, attempt, warn, metrics_);
  // Guards against a service that returns more than top_n. The pairs are already sorted, so resize
  // drops the lowest scores; the sign test keeps a negative top_n from becoming a huge size.
  if (effective >= 0 && static_cast<std::int64_t>(pairs.size()) > effective) pairs.resize(effective);
  co_return pairs;
}

boost::asio::awaitable<void> RerankerClient::close() {
  http_.close();
  co_return;
}

boost::asio::awaitable<std::vector<RerankPair>> RerankerClient::request(const std::string& body) {
  const http::HeaderList headers = http::bearer_header(settings_.api_key);
  auto response = co_await http_.post_json(endpoint_, body, headers);
  response.raise_for_status(endpoint_);

  const json::value answer = pyjson::loads(response.body);
  const json::object& root = answer.as_object();
  std::vector<RerankPair> pairs;
  const json::value* results = root.if_contains("results");
  // An answer without "results" counts as a success with no pairs, whereas a "results" of another
  // type throws.
  if (!results) co_return pairs;
  if (!results->is_array()) {
    throw std::runtime_error("Reranker API 返回格式异常: results 不是 list, data=" +
                             pyjson::dumps(answer, {.ensure_ascii = false}));
  }
  for (const auto& item : results->as_array()) {
    if (!item.is_object()) continue;
    const json::value* index = item.as_object().if_contains("index");
    const json::value* score = item.as_object().if_contains("relevance_score");
    // Incomplete entries are skipped, so fewer pairs than requested may come back. A present but
    // non-numeric value makes to_number throw and fails the whole attempt.
    if (!index || index->is_null() || !score || score->is_null()) continue;
    pairs.emplace_back(index->to_number<std::int64_t>(), score->to_number<double>());
  }
  // Stable, so equal scores keep the service's order: scores 0.2, 0.9, 0.9 for indexes 0, 1, 2
  // give 1, 2, 0.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const RerankPair& a, const RerankPair& b) { return a.second > b.second; });
  co_return pairs;
}

}  // namespace rag::clients
