// The service's configuration record, merged from settings.json (credentials, endpoints)
// and rag.json (tuning), or read from one explicit file with ${NAME} expansion.
#pragma once

#include "config/converter_config.hpp"
#include "ingestion/chunker/chunker_config.hpp"
#include "ingestion/orchestrator/progress_config.hpp"
#include "ingestion/parser/parser_config.hpp"
#include "retrieval/retrieval_config.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace rag {

// Every member's initializer is its default, the one the code uses; a value that the
// configuration table reads as "not given" (0, or 0 or less) is replaced by it.

struct EmbeddingConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  int embedding_dim = 1024;   //!< the vector store's dimension
  int batch_size = 32;        //!< texts per request, and chunks per batch of the embed stage
  int max_concurrency = 4;    //!< requests in flight at once
  int max_retries = 3;        //!< attempts per batch, the first included
  double base_backoff = 0.0;  //!< seconds
  double timeout = 60.0;      //!< seconds
};

struct OcrConfig {
  std::vector<std::string> api_keys;  //!< the deployment's default list unless settings.json gives one
  std::string base_url;               //!< the deployment's default endpoint unless given
  std::string model = "deepseek-ai/DeepSeek-OCR";
  int concurrency = 4;
  double timeout = 120.0;
  int page_retries = 2;
  double retry_backoff = 1.0;
  int max_pages = 300;  //!< pages one import may send to the OCR service
};

struct StorageConfig {
  std::string data_dir;
  double vector_compact_free_ratio = 0.25;
  int min_free_mb = 64;  //!< imports are refused (507) below this much free space for uploads or data; 0: never
};

//! Request size limits of the HTTP server.
struct ServerConfig {
  int max_request_body_mb = 16;  //!< bodies read whole (JSON); values below 1 mean the default
  int max_upload_mb = 1024;      //!< uploads read in blocks; 0 or less means no limit
  int max_connections = 0;       //!< open connections; 0 or less: the descriptor limit less a reserve for files
  int head_timeout = 10;         //!< seconds a new connection has to send its request head; below 1 means the default
  //! Seconds a stop (SIGTERM, SIGINT) waits for requests in flight and cancelled imports; 0 or
  //! less means the default.
  double shutdown_grace = 5.0;
};

//! The stores of model answers that spare asking the outside services again.
struct CacheConfig {
  bool ocr_pages = true;         //!< keep each page text the OCR service returned
  int ocr_pages_max_mb = 256;    //!< size limit of the OCR page store; values below 1 mean the default
  bool embeddings = true;        //!< keep each vector the embedding service returned
  int embeddings_max_mb = 1024;  //!< size limit of the embedding store; values below 1 mean the default
};

//! A configuration file that was read, and what made it unusable ("" when nothing did).
struct ConfigSource {
  std::string path;
  std::string problem;
};

struct RAGDatabaseConfig {
  EmbeddingConfig embedding;
  OcrConfig ocr;
  ParserConfig parser;
  StorageConfig storage;
  ChunkerConfig chunker;
  ProgressConfig progress;
  RetrievalConfig retrieval;
  RerankConfig rerank;
  ServerConfig server;
  CacheConfig cache;
  ConverterConfig converter;
  int max_concurrent_imports = 5;
  std::vector<ConfigSource> sources;  //!< the files read, in the order they were read
};

//! JSON truthiness: true, a non-zero number, a non-empty string, array or object.
bool is_set(const boost::json::value* value);

//! A base URL the clients can use: non-empty, no "${", and beginning "http://" or "https://".
bool usable_http_url(const std::string& url);

//! Builds the configuration: merged from settings.json and rag.json without a path, or read
//! whole from the file at config_path (explicit-file mode), which may have either file's shape.
//! A file that cannot be used is recorded with its problem in `sources`; a file that exists
//! but cannot be read at all throws.
RAGDatabaseConfig load_rag_config(const std::optional<std::string>& config_path = std::nullopt);

//! The deployment's default OCR key list and endpoint, from ocr_defaults.json beside the program.
OcrConfig deployment_ocr_defaults();

//! Replaces ${NAME} in every string value (keys excepted) by the environment variable NAME;
//! unset variables stay as written.
boost::json::value expand_env_placeholders(const boost::json::value& value);

//! The first problem of a configuration file, as "PATH: PROBLEM"; nullopt when every file was usable.
std::optional<std::string> first_config_problem(const RAGDatabaseConfig& config);

//! The effective configuration as JSON, every secret masked (for display).
boost::json::object to_masked_json(const RAGDatabaseConfig& config);

}  // namespace rag
