// StageExecutor carries out the five working stages of one import over the real parsers,
// clients and stores: parse (local channel or cloud OCR), clean, chunk, embed and index. One
// executor serves every import; the progress callbacks arrive with each stage call.
#pragma once

#include "ingestion/parser/parser_config.hpp"
#include "ingestion/stage_operations.hpp"

#include <memory>
#include <string>

namespace rag {

class KeywordIndex;
class PdfInspectorParser;
class SQLiteStore;
class SemanticChunker;
class VectorIndex;
namespace clients {
class DeepSeekOcrClient;
class EmbeddingClient;
}  // namespace clients

//! Chunks per embedding call of the embed stage when none is configured.
constexpr int kDefaultEmbedBatchSize = 32;

//! The executor's dependencies; each may be null (see the stage that needs it).
struct StageDependencies {
  std::shared_ptr<clients::EmbeddingClient> embedding;
  std::shared_ptr<SQLiteStore> sqlite;
  std::shared_ptr<VectorIndex> vector_store;               //!< the chunks' vectors and records
  std::shared_ptr<KeywordIndex> bm25;                      //!< the keyword index
  std::shared_ptr<const SemanticChunker> chunker;          //!< null: a default chunker per chunk stage
  int embed_batch_size = kDefaultEmbedBatchSize;           //!< chunks per embedding call
  std::shared_ptr<const PdfInspectorParser> pdfinspector;  //!< null: every paper goes to OCR
  ParserConfig parser_config;
  std::shared_ptr<clients::DeepSeekOcrClient> ocr;
};

class StageExecutor : public StageOperations {
 public:
  explicit StageExecutor(StageDependencies deps);

  boost::asio::awaitable<void> run_parse(PipelineContext& ctx, const StageCallbacks& callbacks) override;
  //! The cloud OCR channel; reached through run_parse.
  boost::asio::awaitable<void> run_ocr(PipelineContext& ctx, const StageCallbacks& callbacks);
  boost::asio::awaitable<void> run_clean(PipelineContext& ctx, const StageCallbacks& callbacks) override;
  boost::asio::awaitable<void> run_chunk(PipelineContext& ctx, const StageCallbacks& callbacks) override;
  boost::asio::awaitable<void> run_embed(PipelineContext& ctx, const StageCallbacks& callbacks) override;
  boost::asio::awaitable<void> run_index(PipelineContext& ctx, const StageCallbacks& callbacks) override;

  bool remove_paper_vectors(const std::string& paper_id) override;
  bool remove_paper_keywords(const std::string& paper_id) override;

 private:
  //! An OCR client is held and still has a live key.
  bool ocr_ready() const;
  //! Routes the document to the local or the cloud channel and parses it there.
  boost::asio::awaitable<void> parse_by_route(PipelineContext& ctx, const StageCallbacks& callbacks);
  //! Embeds and writes the paper's summary chunk; a failure is logged, never raised.
  boost::asio::awaitable<void> write_summary_chunk(const PipelineContext& ctx, const boost::json::object& paper);

  StageDependencies deps_;
};

}  // namespace rag
