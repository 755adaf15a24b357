// The component factory: builds the one instance of every long-lived component from the
// configuration, in dependency order.
#pragma once

#include "config/config.hpp"
#include "library/library_check.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace rag {

class BM25Store;
class DocumentManager;
class EmbeddingCache;
class HybridRetriever;
class OcrPageCache;
namespace clients {
class RerankerClient;
}
class PipelineOrchestrator;
class Reembedder;
class SQLiteStore;
class SemanticChunker;
class StageExecutor;
class VectorStore;
namespace clients {
class DeepSeekOcrClient;
class EmbeddingClient;
}  // namespace clients
namespace metrics {
class ServiceMetrics;
}

//! The component map; optional clients are null when not configured.
struct RagComponents {
  RAGDatabaseConfig config;
  LibraryLocation where;  //!< the data directory and the deployment its stored paths are relative to
  std::shared_ptr<metrics::ServiceMetrics> metrics;  //!< what every component below records into
  std::shared_ptr<SQLiteStore> sqlite;
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<BM25Store> bm25;
  std::shared_ptr<OcrPageCache> ocr_pages;              //!< null when switched off
  std::shared_ptr<EmbeddingCache> embedding_cache;      //!< null when switched off
  std::shared_ptr<clients::DeepSeekOcrClient> ocr;      //!< null when not configured
  std::shared_ptr<clients::EmbeddingClient> embedding;  //!< null when not configured
  std::shared_ptr<clients::RerankerClient> reranker;    //!< null when not configured
  std::shared_ptr<SemanticChunker> chunker;
  std::shared_ptr<StageExecutor> stages;
  std::shared_ptr<DocumentManager> doc_manager;
  std::shared_ptr<PipelineOrchestrator> orchestrator;
  std::shared_ptr<HybridRetriever> retriever;
  std::shared_ptr<Reembedder> reembedder;  //!< embeds the library again with the configured model
};

//! The library the environment and the configuration name: the data directory of
//! paths::default_data_dir, the deployment root of RAG_DATA_DIR or else the working directory.
LibraryLocation library_location(const RAGDatabaseConfig& config);

//! Builds every component from the configuration over the library at where, creating the data
//! directory and initialising the stores.
RagComponents create_rag_database(RAGDatabaseConfig config, const LibraryLocation& where);

}  // namespace rag
