#include "app/service_app.hpp"

#include "api/import_router.hpp"
#include "api/internal_router.hpp"
#include "api/metrics_router.hpp"
#include "api/papers_router.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "clients/embedding_client.hpp"
#include "clients/reranker_client.hpp"
#include "config/config_files.hpp"
#include "config/dotenv.hpp"
#include "http/openapi.hpp"
#include "ingestion/orchestrator/interrupted_imports.hpp"
#include "ingestion/stages.hpp"
#include "library/library_check.hpp"
#include "metrics/service_metrics.hpp"
#include "retrieval/hybrid_retriever.hpp"
#include "stores/bm25_store.hpp"
#include "stores/doc_manager.hpp"
#include "stores/sqlite_store.hpp"
#include "stores/vector_store.hpp"

namespace rag {

namespace json = boost::json;

namespace {

boost::asio::awaitable<http::Response> get_health(http::Request&) {
  co_return http::Response::json(json::object{{"status", "ok"}});
}

// The reranker keys of settings.json's rag_database.rerank (never rag.json's).
std::shared_ptr<clients::RerankerClient> reranker_from_settings(std::string& model_label,
                                                                const metrics::ServiceMetrics& metrics) {
  const json::object settings = config::read_config();
  const auto* db = settings.if_contains("rag_database");
  if (!db || !db->is_object()) return nullptr;
  const auto* rr = db->get_object().if_contains("rerank");
  if (!rr || !rr->is_object()) return nullptr;
  const auto& r = rr->get_object();
  const auto* base_url = r.if_contains("base_url");
  if (!is_set(r.if_contains("enabled")) || !is_set(r.if_contains("api_key")) || !base_url || !base_url->is_string() ||
      !usable_http_url(std::string(base_url->get_string()))) {
    return nullptr;
  }
  clients::RerankerClientSettings s;
  const auto& key = r.at("api_key");
  s.api_key = key.is_string() ? std::string(key.get_string()) : json::serialize(key);
  s.base_url = std::string(base_url->get_string());
  if (const auto* v = r.if_contains("model"); v && v->is_string()) s.model = std::string(v->get_string());
  if (const auto* v = r.if_contains("timeout"); v && v->is_number()) s.timeout = v->to_number<double>();
  if (const auto* v = r.if_contains("max_retries"); v && v->is_number()) s.max_retries = static_cast<int>(v->to_number<double>());
  if (const auto* v = r.if_contains("base_backoff"); v && v->is_number()) s.base_backoff = v->to_number<double>();
  model_label = r.if_contains("model") && r.at("model").is_string() ? std::string(r.at("model").get_string()) : "None";
  return std::make_shared<clients::RerankerClient>(s, http::HttpClientOptions{},
                                                   metrics.model_requests(metrics::ModelService::kRerank));
}

//! Checks the library as the start-up found it and logs each disagreement; never stops the start.
//! It reads every store whole, so it runs on the worker pool while the service already answers.
void log_library_check(const RagComponents& components) {
  post_to_worker_pool([where = components.where, keywords = components.bm25] {
    try {
      const LibraryReport report = check_library(where, *keywords);
      for (const LibraryFinding& finding : report.findings) log::larkspur().warn("库一致性检查: {}", describe(finding));
      if (report.agrees()) {
        log::larkspur().info("库一致性检查: {}", summarize(report));
      } else {
        log::larkspur().warn("库一致性检查: {}; 停止服务后运行 ragctl check --repair 修复", summarize(report));
      }
    } catch (const std::exception& e) {
      log::larkspur().warn("库一致性检查失败: {}", e.what());
    }
  });
}

}  // namespace

void mount_routes(ServiceApp& app) {
  const RagComponents& c = app.components;
  api::add_papers_routes(app.router, {.doc_manager = c.doc_manager, .deployment = c.where.deployment});
  api::mount_import_router(app.router,
                          {.orchestrator = c.orchestrator, .sqlite = c.sqlite, .deployment = c.where.deployment});
  api::add_internal_routes(app.router, {.retriever = c.retriever, .doc_manager = c.doc_manager});
  app.router.get("/health", get_health).name = "get_health";
  api::add_metrics_routes(app.router,
                          {.metrics = c.metrics, .orchestrator = c.orchestrator, .sqlite = c.sqlite, .bm25 = c.bm25});
  // The description is built once all routes exist, from the routes themselves.
  const auto description = std::make_shared<std::string>();
  app.router.get("/openapi.json", [description](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response r;
    r.body = *description;
    r.set_header("Content-Type", "application/json");
    co_return r;
  }).name = "get_openapi";
  *description = json::serialize(http::openapi_document(app.router, app.title, kServiceVersion));
}

http::ServerLimits server_limits(const ServerConfig& config) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  http::ServerLimits limits;
  if (config.max_request_body_mb >= 1) limits.buffered_body_limit = config.max_request_body_mb * kMiB;
  limits.streamed_body_limit =
      config.max_upload_mb > 0 ? std::optional<std::uint64_t>(config.max_upload_mb * kMiB) : std::nullopt;
  return limits;
}

void run_startup(ServiceApp& app) {
  load_dotenv(program_dir() / ".env");
  RAGDatabaseConfig config = load_rag_config();
  const LibraryLocation where = library_location(config);
  start_components(app, std::move(config), where);
}

void start_components(ServiceApp& app, RAGDatabaseConfig config, const LibraryLocation& where) {
  app.components = create_rag_database(std::move(config), where);
  recover_interrupted_imports(*app.components.stages, *app.components.sqlite);
  log_library_check(app.components);
  std::string model;
  if (auto reranker = reranker_from_settings(model, *app.components.metrics)) {
    app.components.retriever->set_reranker(reranker);
    log::service().info("Reranker 已注入: {}", model);
  }
  log::service().info("RAG 微服务就绪");
}

}  // namespace rag
