/*
 * Answers a search by running a vector lookup and a keyword lookup side by side, fusing the two
 * rankings by rank, and only then reading stored records. search fixes one deadline that the
 * embedding call and the rerank share, and ranked_results drives the steps between. Selected
 * entries travel as pointers into the fused list, so that list must stay unchanged until the
 * results are built. A failed rerank falls back to the fused order, while a failed embedding
 * leaves the keyword ranking alone only when the configuration allows it.
 */
#include "retrieval/hybrid_retriever.hpp"

#include "base/async.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clients/embedding_client.hpp"
#include "clients/reranker_client.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/chunk_records.hpp"
#include "stores/vectors/vector_index.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace rag {

namespace json = boost::json;

boost::json::object RetrievalResult::to_dict() const {
  json::array imgs(images.begin(), images.end());
  return {{"chunk_id", chunk_id}, {"content", content},   {"score", score},
          {"metadata", metadata}, {"paper_id", paper_id}, {"images", imgs}};
}

std::vector<FusedEntry> _rrf_fusion(const std::vector<DenseHit>& dense, const std::vector<KeywordHit>& bm25, int k) {
  std::vector<FusedEntry> fused;
  std::unordered_map<std::string, std::size_t> index;
  // The returned reference points into fused and holds only until a new id grows the vector, so
  // each loop finishes with one entry before asking for the next.
  auto entry_for = [&](const std::string& id) -> FusedEntry& {
    auto [it, inserted] = index.emplace(id, fused.size());
    if (inserted) fused.push_back(FusedEntry{id, 0.0, {}});
    return fused[it->second];
  };
  // The last occurrence of an id within one list gives its rank there.
  std::unordered_map<std::string, std::size_t> dense_rank;
  for (std::size_t i = 0; i < dense.size(); ++i) dense_rank[dense[i].chunk_id] = i;
  std::unordered_map<std::string, std::size_t> bm25_rank;
  for (std::size_t i = 0; i < bm25.size(); ++i) bm25_rank[bm25[i].chunk_id] = i;

  for (const auto& hit : dense) {
    const std::size_t i = dense_rank.at(hit.chunk_id);
    // Comparing addresses keeps only the occurrence whose index was recorded, so a repeated id
    // adds its term once. For the ids a, b, a the first a is skipped, b gets rank 2 and a gets
    // rank 3.
    if (&dense[i] != &hit) continue;
    FusedEntry& e = entry_for(hit.chunk_id);
    // Ranks start at 1. With k = 60, a chunk ranked 1 here and 3 in the keyword list scores 1/61 +
    // 1/63, about 0.0323, ahead of one that is first in a single list with 1/61, about 0.0164.
    e.score += 1.0 / (k + static_cast<double>(i + 1));
    e.fusion["dense_rank"] = i + 1;
    if (hit.distance) e.fusion["dense_distance"] = *hit.distance;
  }
  for (const auto& hit : bm25) {
    const std::size_t i = bm25_rank.at(hit.chunk_id);
    if (&bm25[i] != &hit) continue;
    FusedEntry& e = entry_for(hit.chunk_id);
    e.score += 1.0 / (k + static_cast<double>(i + 1));
    e.fusion["bm25_rank"] = i + 1;
    if (hit.score) e.fusion["bm25_score"] = *hit.score;
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const FusedEntry& a, const FusedEntry& b) { return a.score > b.score; });
  return fused;
}

// The embedding client, sqlite store and reranker may be null and are checked where they are used.
// The vector index, chunk records and keyword index are used without a check, so the caller must
// supply them.
HybridRetriever::HybridRetriever(std::shared_ptr<clients::EmbeddingClient> embedding,
                                 std::shared_ptr<VectorIndex> vectors, std::shared_ptr<ChunkRecords> records,
                                 std::shared_ptr<KeywordIndex> keywords, std::shared_ptr<SQLiteStore> sqlite,
                                 std::shared_ptr<clients::RerankerClient> reranker, RetrievalConfig config,
                                 RerankConfig rerank_config, metrics::SearchMetrics metrics)
    : embedding_(std::move(embedding)),
      vectors_(std::move(vectors)),
      records_(std::move(records)),
      keywords_(std::move(keywords)),
      sqlite_(std::move(sqlite)),
      reranker_(std::move(reranker)),
      config_(config),
      rerank_config_(std::move(rerank_config)),
      metrics_(std::move(metrics)) {}

// Only paper ids make a scope: a year range given without them has no effect, and without a sqlite
// store the ids pass through unfiltered. Otherwise each paper is looked up, and the kept ids stay
// in the order requested.
std::optional<std::vector<std::string>> HybridRetriever::scope_of(const SearchRequest& r) {
  if (!r.paper_ids || r.paper_ids->empty()) return std::nullopt;
  if ((!r.year_from && !r.year_to) || !sqlite_) return *r.paper_ids;
  std::vector<std::string> kept;
  for (const auto& id : *r.paper_ids) {
    const auto paper = sqlite_->get_paper(id);
    if (!paper) continue;
    const auto& year = paper->at("year");
    // With a year bound set, a paper whose year is not a number cannot be placed in the range, so
    // it is left out, as is an id with no stored paper.
    if (!year.is_number()) continue;
    // Going through double accepts a year stored as any kind of JSON number; a fraction is cut
    // off, so 2020.0 compares as 2020.
    const auto y = static_cast<std::int64_t>(year.to_number<double>());
    if (r.year_from && y < *r.year_from) continue;
    if (r.year_to && y > *r.year_to) continue;
    kept.push_back(id);
  }
  if (kept.empty()) {
    log::larkspur().info("scoped+year: paper_ids={} 全部被 year 范围 [{},{}] 过滤", r.paper_ids->size(),
                         r.year_from ? std::to_string(*r.year_from) : "None",
                         r.year_to ? std::to_string(*r.year_to) : "None");
  }
  return kept;
}

boost::asio::awaitable<SearchAnswer> HybridRetriever::search(SearchRequest request) {
  auto timing = metrics_.start_search();
  // The end time is computed once for the whole search, so time spent on one step is gone for the
  // next: with a limit of 20 s and an embedding that took 15 s, the rerank has at most 5 s.
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(config_.search_timeout));
  SearchAnswer answer;
  answer.results = co_await ranked_results(std::move(request), deadline, answer.dense_unavailable);
  // Reached only when ranked_results returns; an exception passes by without marking the search as
  // succeeded.
  timing.succeeded();
  if (answer.dense_unavailable) metrics_.record_degraded();
  co_return answer;
}

boost::asio::awaitable<std::optional<std::vector<float>>> HybridRetriever::embed_query(const std::string& text,
                                                                                       Deadline deadline) {
  // This check sits outside the try, so a missing client ends the search even when
  // keyword_fallback is on.
  if (!embedding_) throw QueryEmbeddingFailed("Embedding 服务未配置,无法检索");
  std::string failure;
  try {
    // Named: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
    auto embedding = embedding_->embed_query(text);
    const auto embedded = co_await before_deadline(std::move(embedding), deadline);
    if (!embedded) {
      throw SearchDeadlineExceeded(fmt::format(
          "检索超时: Embedding 服务在检索时限 {}s (retrieval.search_timeout) 内没有返回", config_.search_timeout));
    }
    co_return std::vector<float>(embedded->begin(), embedded->end());
  } catch (const std::exception& e) {
    // A cancelled search has to stop here; taken for a service failure, it would carry on with the
    // keyword channel.
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!config_.keyword_fallback) throw QueryEmbeddingFailed("Embedding 服务调用失败,无法检索: " + failure);
  log::larkspur().warn("Embedding 服务不可用, 本次检索只用 BM25 关键词通道: {}", failure);
  co_return std::nullopt;
}

// Text and scope are taken by value so that the coroutine frame owns them while it is suspended. A
// vector space conflict can be found before the embedding call, which is then skipped, or thrown
// by the query itself; both paths meet in the same fallback branch.
boost::asio::awaitable<std::vector<DenseHit>> HybridRetriever::dense_hits(std::string text,
                                                                          std::optional<std::vector<std::string>> scope,
                                                                          Deadline deadline, bool& dense_unavailable) {
  std::vector<DenseHit> dense;
  // Returning here leaves dense_unavailable untouched, so a search without dense text does not
  // count as degraded.
  if (utf8::trim(text).empty()) co_return dense;
  std::optional<std::string> conflict = vectors_->space_conflict();
  std::optional<std::vector<float>> vector;
  if (!conflict) vector = co_await embed_query(text, deadline);
  // The scans run on the worker pool: searches proceed side by side and the loop stays free.
  const auto dense_fetch = static_cast<std::size_t>(std::max(0, config_.dense_fetch));
  QueryResult hits;
  if (vector) {
    try {
      hits = co_await run_blocking([&] { return vectors_->query(*vector, dense_fetch, scope); });
    } catch (const VectorSpaceMismatch& e) {
      conflict = e.what();
    }
  }
  if (conflict) {
    // Vectors of two models cannot be compared: the stored ones serve no query until re-embedded.
    if (!config_.keyword_fallback) throw VectorSpaceMismatch(*conflict);
    log::larkspur().warn("向量库与 embedding 配置不一致, 本次检索只用 BM25 关键词通道: {}", *conflict);
    // Dropping the vector makes the lines below report the channel as unavailable and return no
    // hits.
    vector.reset();
  }
  dense_unavailable = !vector;
  if (!vector) co_return dense;
  for (std::size_t i = 0; i < hits.ids.size(); ++i) {
    // The distance list may be shorter than the id list; a hit beyond its end is kept without a
    // distance.
    dense.push_back({hits.ids[i], i < hits.distances.size() ? std::optional<double>(hits.distances[i]) : std::nullopt});
  }
  co_return dense;
}

boost::asio::awaitable<std::vector<KeywordHit>> HybridRetriever::keyword_hits(std::string text,
                                                                              std::vector<std::string> scope) {
  const auto hits = co_await run_blocking([&] { return keywords_->query(text, config_.bm25_fetch, scope); });
  std::vector<KeywordHit> keyword;
  keyword.reserve(hits.size());
  for (const auto& hit : hits) keyword.push_back({hit.chunk_id, hit.score});
  co_return keyword;
}

namespace {

//! The text each channel searches with: the description (or the query) for the dense channel,
//! the keywords joined by spaces (or the query) for the keyword channel.
struct QueryTexts {
  std::string dense;
  std::string keyword;
};

QueryTexts query_texts(const SearchRequest& request) {
  QueryTexts texts{!request.description.empty() ? request.description : request.query, request.query};
  // Keywords such as "graph" and "attention" become "graph attention"; an empty list counts as
  // none and leaves the query in place.
  if (request.keywords && !request.keywords->empty()) {
    texts.keyword.clear();
    for (std::size_t i = 0; i < request.keywords->size(); ++i) {
      if (i) texts.keyword += ' ';
      texts.keyword += (*request.keywords)[i];
    }
  }
  return texts;
}

//! The first `count` fused entries (fewer when there are fewer).
std::vector<const FusedEntry*> first_entries(const std::vector<FusedEntry>& fused, std::size_t count) {
  std::vector<const FusedEntry*> out;
  for (std::size_t i = 0; i < std::min(count, fused.size()); ++i) out.push_back(&fused[i]);
  return out;
}

//! One result per selected entry whose record was read, in the order selected.
std::vector<RetrievalResult> build_results(const std::vector<const FusedEntry*>& selected,
                                           const std::map<std::string, ChunkRead>& records) {
  std::vector<RetrievalResult> results;
  for (const auto* e : selected) {
    const auto it = records.find(e->chunk_id);
    // An entry without a record is dropped and not replaced, so a search can return fewer results
    // than were selected.
    if (it == records.end()) continue;
    RetrievalResult r;
    r.chunk_id = e->chunk_id;
    r.content = it->second.document;
    // Since the reranker's relevance is not carried over, scores need not descend in a reranked
    // answer.
    r.score = e->score;
    r.metadata = it->second.metadata.to_json();
    r.metadata["_fusion"] = e->fusion;
    r.paper_id = it->second.metadata.paper_id;
    for (const auto& img : it->second.metadata.image_refs)
      if (img.is_string()) r.images.emplace_back(img.get_string());
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

boost::asio::awaitable<void> HybridRetriever::read_records(const std::vector<const FusedEntry*>& entries,
                                                           std::map<std::string, ChunkRead>& records) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto* e : entries) ids.push_back(e->chunk_id);
  auto read = co_await run_blocking([&] { return records_->get_chunks_by_ids(ids); });
  // The key is copied before the record is moved from, because a pair builds its first member
  // first. An id already in the map keeps its record, so a later call only adds.
  for (auto& rec : read) records.emplace(rec.id, std::move(rec));
}

boost::asio::awaitable<std::vector<const FusedEntry*>> HybridRetriever::reranked(
    const std::string& query, const std::vector<FusedEntry>& fused, std::size_t candidate_count, std::size_t top_k,
    Deadline deadline, std::map<std::string, ChunkRead>& records) {
  const std::vector<const FusedEntry*> candidates = first_entries(fused, candidate_count);
  co_await read_records(candidates, records);
  if (records.empty()) co_return std::vector<const FusedEntry*>{};
  // sent and texts grow together and skip candidates without a record, so a position from the
  // reranker maps back to its entry. If the second of three candidates has no record, position 1
  // means the third.
  std::vector<const FusedEntry*> sent;
  std::vector<std::string> texts;
  for (const auto* c : candidates) {
    if (const auto it = records.find(c->chunk_id); it != records.end()) {
      sent.push_back(c);
      texts.push_back(it->second.document);
    }
  }
  // A nonzero top_n replaces the request's count: with top_n 5 and top_k 10 the reranker is asked
  // for 5. Unset or 0 asks for top_k.
  const std::int64_t n =
      rerank_config_.top_n && *rerank_config_.top_n != 0 ? *rerank_config_.top_n : static_cast<std::int64_t>(top_k);
  std::vector<const FusedEntry*> selected;
  try {
    // Held in a named variable for the same reason as the call in embed_query.
    auto rerank = reranker_->rerank(query, texts, n);
    const auto ranked = co_await before_deadline(std::move(rerank), deadline);
    // Thrown inside the try so that a missed deadline takes the same fallback as a failed call.
    if (!ranked) throw SearchDeadlineExceeded("Rerank 服务在检索时限内没有返回");
    for (const auto& [position, relevance] : *ranked) {
      // Positions outside sent are ignored, which keeps a malformed answer from indexing past the
      // list.
      if (position >= 0 && static_cast<std::size_t>(position) < sent.size()) selected.push_back(sent[position]);
    }
    if (selected.empty()) {
      log::larkspur().warn("Rerank 返回 0 有效结果,降级到 RRF top_k");
      selected = first_entries(fused, top_k);
    }
  } catch (const std::exception& e) {
    log::larkspur().warn("Rerank 失败,降级到 RRF top_k: {}", e.what());
    selected = first_entries(fused, top_k);
  }
  // Reranked entries come from sent and have their records already, so only the fused fallback can
  // leave any to read here.
  std::vector<const FusedEntry*> missing;
  for (const auto* e : selected)
    if (!records.count(e->chunk_id)) missing.push_back(e);
  if (!missing.empty()) co_await read_records(missing, records);
  co_return selected;
}

boost::asio::awaitable<std::vector<RetrievalResult>> HybridRetriever::ranked_results(SearchRequest request,
                                                                                     Deadline deadline,
                                                                                     bool& dense_unavailable) {
  const QueryTexts texts = query_texts(request);
  if (utf8::trim(texts.dense).empty() && utf8::trim(texts.keyword).empty()) co_return std::vector<RetrievalResult>{};

  const auto scope = scope_of(request);
  // An emptied scope must end the search here: the call below turns "no scope" into an empty list,
  // and the keyword channel could not tell the two apart.
  if (scope && scope->empty()) co_return std::vector<RetrievalResult>{};

  using namespace boost::asio::experimental::awaitable_operators;
  // The keyword channel needs no embedding, so it runs while the dense one waits for its own.
  const auto [dense, keyword] = co_await (dense_hits(texts.dense, scope, deadline, dense_unavailable) &&
                                          keyword_hits(texts.keyword, scope.value_or(std::vector<std::string>{})));

  const auto fused = _rrf_fusion(dense, keyword, config_.rrf_k);
  if (fused.empty()) co_return std::vector<RetrievalResult>{};
  // A negative top_k becomes 0, which selects nothing and skips the reranker.
  const std::size_t top_k = static_cast<std::size_t>(std::max<std::int64_t>(0, request.top_k));
  // Capping top_k at the fused count first keeps the product in range for any top_k.
  const std::size_t candidate_count =
      std::min(fused.size(),
               std::min(top_k, fused.size()) * static_cast<std::size_t>(std::max(0, config_.candidate_multiplier)));

  std::map<std::string, ChunkRead> records;
  std::vector<const FusedEntry*> selected;
  // A candidate_multiplier of 0 or less leaves no candidates, so it switches reranking off and the
  // fused order is used.
  if (reranker_ && candidate_count > 0 && rerank_config_.enabled) {
    // The reranker judges against the dense text, so the request's keywords influence only which
    // chunks were fused.
    selected = co_await reranked(texts.dense, fused, candidate_count, top_k, deadline, records);
  } else {
    selected = first_entries(fused, top_k);
    if (!selected.empty()) co_await read_records(selected, records);
  }
  co_return build_results(selected, records);
}

}  // namespace rag
