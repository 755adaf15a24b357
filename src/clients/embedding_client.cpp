/*
 * Turns texts into embedding vectors through an HTTP service, returning one vector per text in the
 * order given. The public calls meet in embed_in_turn, which answers what it can from the optional
 * cache and passes the rest to request_all. That splits them into batches run together through
 * gather, where embed_batch holds a slot and retries request_batch. The semaphore slots_ is shared
 * by the calls on one client, so it bounds their requests jointly.
 */
#include "clients/embedding_client.hpp"

#include "base/async.hpp"
#include "base/gather.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "clients/retry_policy.hpp"
#include "stores/caches/embedding_cache.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>

namespace rag::clients {

namespace json = boost::json;

namespace {

// Returns the value so that it can check a setting inside the constructor's initializer list,
// where max_concurrency is cast to an unsigned size: a negative number would otherwise become a
// huge slot count.
int at_least_one(const char* name, int value) {
  if (value < 1) {
    throw std::invalid_argument(fmt::format("EmbeddingClient: {} must be at least 1 (got {})", name, value));
  }
  return value;
}

// The vectors of an answer, ordered by the items' index. An answer that is not the expected JSON
// fails with what the service answered, not with where the JSON library noticed it.
std::vector<Embedding> vectors_of(const std::string& body) {
  constexpr std::size_t kAnswerShown = 200;  // bytes of the answer quoted in the failure
  try {
    const json::value answer = pyjson::loads(body);
    const json::object& root = answer.as_object();
    std::vector<const json::object*> items;
    // A missing or null "data" gives an empty list, which request_batch then reports as a count
    // mismatch.
    if (const json::value* data = root.if_contains("data"); data && !data->is_null()) {
      for (const auto& item : data->as_array()) items.push_back(&item.as_object());
    }
    // An item without an index counts as 0. Since the sort is stable, an answer with no indexes at
    // all keeps the order in which it came.
    auto index_of = [](const json::object* item) -> std::int64_t {
      const json::value* index = item->if_contains("index");
      return index && !index->is_null() ? index->to_number<std::int64_t>() : 0;
    };
    std::stable_sort(items.begin(), items.end(),
                     [&](const json::object* a, const json::object* b) { return index_of(a) < index_of(b); });

    std::vector<Embedding> vectors;
    vectors.reserve(items.size());
    for (const json::object* item : items) {
      const json::value* embedding = item->if_contains("embedding");
      // A plain runtime_error, which the handler below does not catch, so this message reaches the
      // caller unchanged.
      if (!embedding) throw std::runtime_error("Embedding API 返回项缺少 embedding");
      Embedding vector;
      const auto& numbers = embedding->as_array();
      vector.reserve(numbers.size());
      for (const auto& number : numbers) vector.push_back(number.to_number<double>());
      vectors.push_back(std::move(vector));
    }
    return vectors;
  } catch (const boost::system::system_error& e) {
    // Quotes at most kAnswerShown bytes, and the "…" is added when something was left off.
    const std::string_view shown = utf8::prefix_within(body, kAnswerShown);
    throw std::runtime_error(fmt::format("Embedding API 返回的不是预期的 JSON ({}): {}{}", e.code().message(), shown,
                                         shown.size() < body.size() ? "…" : ""));
  }
}

}  // namespace

// The initializers read settings_, not the parameter, which has been moved from by then; settings_
// must therefore stay declared before the members built from it.
EmbeddingClient::EmbeddingClient(EmbeddingClientSettings settings, http::HttpClientOptions http_options,
                                 std::shared_ptr<EmbeddingCache> cache, metrics::ModelRequestMetrics metrics)
    : settings_(std::move(settings)),
      endpoint_(http::endpoint_url(settings_.base_url, "/embeddings")),
      http_(http::with_timeout(std::move(http_options), settings_.timeout)),
      metrics_(std::move(metrics)),
      slots_(static_cast<std::size_t>(at_least_one("max_concurrency", settings_.max_concurrency))),
      cache_(std::move(cache)) {
  at_least_one("batch_size", settings_.batch_size);
  at_least_one("max_retries", settings_.max_retries);
}

boost::asio::awaitable<std::vector<Embedding>> EmbeddingClient::embed(std::vector<std::string> texts) {
  return embed_in_turn(std::move(texts), FairSemaphore::Turn::kInOrder);
}

// Looks up all texts, requests the ones not found and puts the new vectors in their places. A text
// that occurs twice and is not cached is sent twice.
boost::asio::awaitable<std::vector<Embedding>> EmbeddingClient::embed_in_turn(std::vector<std::string> texts,
                                                                              FairSemaphore::Turn turn) {
  if (texts.empty()) co_return std::vector<Embedding>{};
  if (!cache_) co_return co_await request_all(std::move(texts), turn);

  const std::shared_ptr<EmbeddingCache> cache = cache_;
  const std::string& model = settings_.model;
  const int dimension = settings_.dimension;
  // The lambdas given to run_blocking capture by reference; texts, missing and fresh live in this
  // coroutine's frame, which stays in place while it is suspended.
  auto lookup = [&] { return cache->find(model, dimension, texts); };
  std::vector<std::optional<Embedding>> found = co_await run_blocking(std::move(lookup));
  std::vector<std::string> missing;
  std::vector<std::size_t> positions;
  // positions[k] is the place in texts of missing[k]. With A, B, C and only B cached, missing is
  // A, C and positions is 0, 2, so fresh[1] later lands in found[2].
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (found[i]) continue;
    missing.push_back(texts[i]);
    positions.push_back(i);
  }
  if (!missing.empty()) {
    // A copy is sent because request_all consumes its argument, while missing is needed again as
    // the keys for the cache.
    std::vector<std::string> sent = missing;
    std::vector<Embedding> fresh = co_await request_all(std::move(sent), turn);
    // Must finish before the loop below moves the vectors out of fresh. If the request throws,
    // control does not get here and nothing from this call is stored.
    auto keep = [&] { cache->put(model, dimension, missing, fresh); };
    co_await run_blocking(std::move(keep));
    for (std::size_t k = 0; k < positions.size(); ++k) found[positions[k]] = std::move(fresh[k]);
  }
  std::vector<Embedding> vectors;
  vectors.reserve(found.size());
  // Each entry is filled by now, either from the cache or from fresh, because request_batch
  // rejects an answer with a different number of vectors.
  for (auto& vector : found) vectors.push_back(std::move(*vector));
  co_return vectors;
}

boost::asio::awaitable<std::vector<Embedding>> EmbeddingClient::request_all(std::vector<std::string> texts,
                                                                            FairSemaphore::Turn turn) {
  const auto batch_size = static_cast<std::size_t>(settings_.batch_size);
  std::vector<boost::asio::awaitable<std::vector<Embedding>>> batches;
  // The last batch takes what is left: 70 texts with a batch size of 32 go out as 32, 32 and 6.
  // The strings are moved out of texts, which works because the ranges do not overlap.
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    const auto first = texts.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), start + batch_size));
    batches.push_back(
        embed_batch(std::vector<std::string>(std::make_move_iterator(first), std::make_move_iterator(last)), turn));
  }
  auto results = co_await gather(std::move(batches));
  std::vector<Embedding> vectors;
  vectors.reserve(texts.size());
  // Joining the results in batch order is what keeps vector i matched to text i.
  for (auto& batch : results) {
    for (auto& vector : batch) vectors.push_back(std::move(vector));
  }
  co_return vectors;
}

boost::asio::awaitable<Embedding> EmbeddingClient::embed_single(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto vectors = co_await embed(std::move(one));
  // front() is valid because one text yields exactly one vector or an exception.
  co_return std::move(vectors.front());
}

// Differs from embed_single in the turn alone: it asks for a slot with kAhead, where embed and
// embed_single wait with kInOrder.
boost::asio::awaitable<Embedding> EmbeddingClient::embed_query(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto vectors = co_await embed_in_turn(std::move(one), FairSemaphore::Turn::kAhead);
  co_return std::move(vectors.front());
}

// As a coroutine this does nothing until it is awaited; calling it without co_await leaves the
// HTTP client open.
boost::asio::awaitable<void> EmbeddingClient::close() {
  http_.close();
  co_return;
}

boost::asio::awaitable<std::vector<Embedding>> EmbeddingClient::embed_batch(std::vector<std::string> batch,
                                                                            FairSemaphore::Turn turn) {
  // The slot is held through the back-off waits, so retries never exceed the limit.
  auto slot = co_await slots_.hold(turn);
  const RetryPolicy policy{settings_.max_retries, settings_.base_backoff, 1.0};
  // Each attempt builds its request anew from the same batch, which is why request_batch takes it
  // by const reference and must not consume it.
  auto attempt = [&]() { return request_batch(batch); };
  auto warn = [&](double wait, int attempt_number, const std::string& reason) {
    log::larkspur().warn("Embedding 失败，{:.1f}s 后重试 ({}/{}): {}", wait, attempt_number, settings_.max_retries,
                         reason);
  };
  auto vectors = co_await run_with_retries<std::vector<Embedding>>(policy, attempt, warn, metrics_);
  co_return vectors;
}

boost::asio::awaitable<std::vector<Embedding>> EmbeddingClient::request_batch(const std::vector<std::string>& batch) {
  json::object body;
  body["model"] = settings_.model;
  json::array input;
  for (const auto& text : batch) input.emplace_back(text);
  body["input"] = std::move(input);
  // Asks for the vectors as arrays of JSON numbers, the form vectors_of reads.
  body["encoding_format"] = "float";

  // Arguments of awaited calls are named locals: GCC 12 destroys a temporary argument of a
  // coroutine call inside co_await twice.
  std::string payload = pyjson::dumps(body);
  const http::HeaderList headers = http::bearer_header(settings_.api_key);
  auto response = co_await http_.post_json(endpoint_, std::move(payload), headers);
  // Comes before the parsing, so that an HTTP error is reported as such and not as malformed JSON.
  response.raise_for_status(endpoint_);

  std::vector<Embedding> vectors = vectors_of(response.body);
  // The callers match vectors to texts by position alone, so a short or long answer must fail
  // here, before it could be cached under the wrong texts.
  if (vectors.size() != batch.size()) {
    throw EmbeddingCountError(
        fmt::format("Embedding API 返回数量不匹配: input={}, output={}", batch.size(), vectors.size()));
  }
  // Recorded and logged once, from the first successful answer; later answers leave it as it is.
  if (!dimension_ && !vectors.empty()) {
    dimension_ = vectors.front().size();
    log::larkspur().info("Embedding 维度: {} (模型: {})", *dimension_, settings_.model);
  }
  co_return vectors;
}

}  // namespace rag::clients
