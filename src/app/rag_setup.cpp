/*
 * Builds the service's components from the configuration and connects them by shared pointers.
 * Stores come first, then the answer caches, then the model clients that use those caches, and
 * last the import stages, document manager, re-embedder, orchestrator and retriever that work on
 * all of them. A store that fails to initialize or load ends construction with an exception, while
 * a cache or model client that cannot be set up stays null and construction goes on. The order
 * matters, because each constructor copies the pointers as they are at that moment: a client
 * assigned later would never reach the objects already built.
 */
#include "app/rag_setup.hpp"

#include "base/log.hpp"
#include "clients/embedding_client.hpp"
#include "clients/ocr_client.hpp"
#include "clients/reranker_client.hpp"
#include "config/paths.hpp"
#include "ingestion/chunker/semantic_chunker.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "ingestion/stages.hpp"
#include "library/doc_manager.hpp"
#include "library/reembedder.hpp"
#include "metrics/service_metrics.hpp"
#include "retrieval/hybrid_retriever.hpp"
#include "stores/caches/embedding_cache.hpp"
#include "stores/caches/ocr_page_cache.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

namespace rag {

namespace fs = std::filesystem;

namespace {

// The configuration holds the values in force (its "not given" values already replaced by the
// defaults); negative values are passed on and refused by the clients.

// A vector store's length comes from the vectors written to it, never from embedding_dim, which
// holds 1024 when nothing is configured: a store is compared with the configured model's name, and
// with a query's own length when it is searched.
constexpr int kLengthFromVectors = 0;

// Used twice by create_rag_database: for the client itself, and for the batch and concurrency
// limits from which the re-embedder's step size is worked out.
clients::EmbeddingClientSettings embedding_settings(const EmbeddingConfig& e) {
  clients::EmbeddingClientSettings s;
  s.api_key = e.api_key;
  s.base_url = e.base_url;
  s.model = e.model;
  s.batch_size = e.batch_size;
  s.max_concurrency = e.max_concurrency;
  s.max_retries = e.max_retries;
  s.base_backoff = e.base_backoff;
  s.timeout = e.timeout;
  s.dimension = e.embedding_dim;
  return s;
}

clients::RerankerClientSettings reranker_settings(const RerankConfig& r) {
  return {.api_key = r.api_key,
          .base_url = r.base_url,
          .model = r.model,
          .timeout = r.timeout,
          .max_retries = r.max_retries,
          .base_backoff = r.base_backoff};
}

//! A store of model answers, or null when it is switched off or cannot be opened (the service
//! then asks the model service every time).
template <class Cache>
std::shared_ptr<Cache> open_cache(bool enabled, int max_mb, const fs::path& path, metrics::CacheMetrics metrics) {
  if (!enabled) return nullptr;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The product is taken in 64 bits: 4096 MB gives 4294967296 bytes, one more than a 32-bit
  // unsigned integer can hold.
  const std::uint64_t max_bytes = static_cast<std::uint64_t>(max_mb) * kMiB;
  try {
    return std::make_shared<Cache>(path, max_bytes, std::move(metrics));
  } catch (const std::exception& e) {
    // A cache only saves repeated requests, so failing to open one is logged and must not stop the
    // start.
    log::larkspur().warn("缓存无法打开, 不使用缓存: {}: {}", path.string(), e.what());
    return nullptr;
  }
}

// Spells a flag the way Python prints it, for the client summary in the log.
const char* py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

// Takes the data directory from the configuration, but the deployment paths from the environment
// alone.
LibraryLocation library_location(const RAGDatabaseConfig& config) {
  return {paths::default_data_dir(config), paths::deployment_from_environment()};
}

RagComponents create_rag_database(RAGDatabaseConfig config, const LibraryLocation& where) {
  RagComponents c;
  c.config = std::move(config);
  // config has been moved from at this point, so everything below reads the settings through cfg,
  // which refers to the copy held by the result.
  const RAGDatabaseConfig& cfg = c.config;
  c.where = where;
  // The stores opened below live under this directory. One that already exists is accepted; one
  // that cannot be created throws.
  fs::create_directories(c.where.data_dir);
  c.metrics = std::make_shared<metrics::ServiceMetrics>();

  // The keyword index, the largest to read, loads beside the other stores.
  c.bm25 = std::make_shared<BM25Store>(c.where.keyword_index_dir());
  // The lambda holds its own pointer to the index, and an exception from load() is kept in the
  // future until get() is called. Nothing may use the index's contents before that.
  std::future<void> keywords_loaded = std::async(std::launch::async, [keywords = c.bm25] { keywords->load(); });
  c.sqlite = std::make_shared<SQLiteStore>(c.where.metadata_db());
  c.vector_store = std::make_shared<VectorStore>(c.where.vector_store_dir(), kLengthFromVectors,
                                                 cfg.storage.vector_compact_free_ratio, cfg.embedding.model);
  // Both stores initialize on this thread, one after the other, while the keyword index loads on
  // its own.
  try {
    c.sqlite->initialize();
    c.vector_store->initialize();
  } catch (...) {
    // wait() lets the loading thread finish but, unlike get(), does not rethrow its exception, so
    // the caller sees the failure of the store that threw first.
    keywords_loaded.wait();
    throw;
  }
  // Joins the loading thread and rethrows its failure, if any; from here on all three stores are
  // ready.
  keywords_loaded.get();
  c.vector_store->build_compact_copy();
  // A conflict is logged without ending the start. The same question is asked again by
  // index_refusal below, which turns it into a reason for not indexing.
  if (const auto conflict = c.vector_store->space_conflict()) log::larkspur().error("{}", *conflict);
  // The caches have to exist before the clients, whose constructors receive them; a null pointer
  // is passed on when a cache is off or failed to open.
  c.ocr_pages = open_cache<OcrPageCache>(cfg.cache.ocr_pages, cfg.cache.ocr_pages_max_mb, c.where.ocr_pages_db(),
                                         c.metrics->cache(metrics::CacheName::kOcrPage));
  c.embedding_cache =
      open_cache<EmbeddingCache>(cfg.cache.embeddings, cfg.cache.embeddings_max_mb, c.where.embeddings_db(),
                                 c.metrics->cache(metrics::CacheName::kEmbedding));
  log::larkspur().info("Stores 初始化完成: {}", c.where.data_dir.string());

  // Without keys the client stays null silently; keys with an unusable URL also leave it null, but
  // with a warning, since someone evidently meant to configure it.
  if (!cfg.ocr.api_keys.empty()) {
    if (usable_http_url(cfg.ocr.base_url)) {
      clients::DeepSeekOcrSettings ocr;
      ocr.api_keys = cfg.ocr.api_keys;
      ocr.base_url = cfg.ocr.base_url;
      ocr.model = cfg.ocr.model;
      ocr.concurrency = cfg.ocr.concurrency;
      ocr.timeout = cfg.ocr.timeout;
      ocr.page_retries = cfg.ocr.page_retries;
      ocr.retry_backoff = cfg.ocr.retry_backoff;
      ocr.max_pages = cfg.ocr.max_pages;
      c.ocr = std::make_shared<clients::DeepSeekOcrClient>(std::move(ocr), http::HttpClientOptions{}, c.ocr_pages,
                                                           c.metrics->model_requests(metrics::ModelService::kOcr));
    } else {
      log::larkspur().warn("OCR base_url 无效({}),视为未配置", log::py_repr(cfg.ocr.base_url));
    }
  }
  // The same rule as for OCR. A null embedding client is still handed to the stages, the
  // re-embedder and the retriever.
  if (!cfg.embedding.api_key.empty()) {
    if (usable_http_url(cfg.embedding.base_url)) {
      c.embedding = std::make_shared<clients::EmbeddingClient>(
          embedding_settings(cfg.embedding), http::HttpClientOptions{}, c.embedding_cache,
          c.metrics->model_requests(metrics::ModelService::kEmbedding));
    } else {
      log::larkspur().warn("Embedding base_url 无效({}),视为未配置", log::py_repr(cfg.embedding.base_url));
    }
  }
  log::larkspur().info("Clients 初始化: ocr={} embedding={}", py_bool(c.ocr != nullptr),
                       py_bool(c.embedding != nullptr));
  // Without a usable URL the reranker is simply absent: no warning, re-ranking is optional.
  if (cfg.rerank.enabled && !cfg.rerank.api_key.empty() && usable_http_url(cfg.rerank.base_url)) {
    c.reranker = std::make_shared<clients::RerankerClient>(reranker_settings(cfg.rerank), http::HttpClientOptions{},
                                                           c.metrics->model_requests(metrics::ModelService::kRerank));
    log::service().info("Reranker 已注入: {}", cfg.rerank.model);
  }

  c.chunker = std::make_shared<SemanticChunker>(cfg.chunker);
  // The stages share the store objects held in the result, not copies, so what an import writes
  // goes to the same instances the retriever searches.
  StageDependencies stage_deps;
  stage_deps.embedding = c.embedding;
  stage_deps.sqlite = c.sqlite;
  stage_deps.vector_store = c.vector_store;
  stage_deps.bm25 = c.bm25;
  stage_deps.chunker = c.chunker;
  stage_deps.embed_batch_size = cfg.embedding.batch_size;
  // The parser is not kept among the returned components; the stage dependencies are its only
  // holder here.
  stage_deps.pdfinspector = std::make_shared<PdfInspectorParser>(make_mupdf_engine(engine_options(cfg.parser)));
  stage_deps.parser_config = cfg.parser;
  stage_deps.ocr = c.ocr;
  // Every field must be filled before this line, as stage_deps is moved away.
  c.stages = std::make_shared<StageExecutor>(std::move(stage_deps));
  // The one vector store fills two constructor parameters, as it also does for the re-embedder and
  // the retriever.
  c.doc_manager = std::make_shared<DocumentManager>(c.sqlite, c.vector_store, c.vector_store, c.bm25, where.deployment,
                                                    c.ocr_pages);
  // A step of the re-embedding fills every request the embedding client may have in flight.
  const clients::EmbeddingClientSettings embedding_limits = embedding_settings(cfg.embedding);
  // With a batch size of 32 and 4 requests in flight, a step takes 128 chunks. A product of zero
  // or less is raised to 1 before the cast, which would turn a negative number into an enormous
  // size.
  c.reembedder = std::make_shared<Reembedder>(
      c.vector_store, c.vector_store, c.embedding,
      ReembedSettings{.model = cfg.embedding.model,
                      .chunks_per_step = static_cast<std::size_t>(
                          std::max(1, embedding_limits.batch_size * embedding_limits.max_concurrency))});
  // A paper indexed now would mix two models' vectors, or land in a store about to be replaced.
  auto index_refusal = [vectors = c.vector_store, reembedder = c.reembedder]() -> std::optional<std::string> {
    // Evaluated at each call, so the answer follows the current state. A running re-embedding is
    // reported first, ahead of any conflict between the store and the configured model; an empty
    // result means there is no objection.
    if (reembedder->running()) return "正在以新模型重新生成向量, 完成后再导入";
    return vectors->space_conflict();
  };
  // Built after the re-embedder, because index_refusal captures that pointer by value and would
  // otherwise hold null.
  c.orchestrator =
      std::make_shared<PipelineOrchestrator>(c.stages, c.sqlite,
                                             OrchestratorSettings{.progress = cfg.progress,
                                                                  .max_concurrent_imports = cfg.max_concurrent_imports,
                                                                  .deployment = where.deployment,
                                                                  .index_refusal = std::move(index_refusal)},
                                             c.metrics->imports());
  // The reranker may be null here, when it is disabled or lacks a key or a usable URL.
  c.retriever = std::make_shared<HybridRetriever>(c.embedding, c.vector_store, c.vector_store, c.bm25, c.sqlite,
                                                  c.reranker, cfg.retrieval, cfg.rerank, c.metrics->searches());
  log::larkspur().info("rag_database 初始化完成");
  return c;
}

}  // namespace rag
