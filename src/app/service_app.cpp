/*
 * Brings the service up and connects its components to HTTP routes. run_startup settles the
 * environment, the configuration, the library's location and the data directory's lock before
 * start_components builds anything over that directory. mount_routes then reads the finished
 * components from the shared ServiceApp, so it has to come after. server_limits stands apart: it
 * turns settings into numbers and touches no application state.
 */
#include "app/service_app.hpp"

#include "api/backup_routes.hpp"
#include "api/import_router.hpp"
#include "api/internal_router.hpp"
#include "api/metrics_router.hpp"
#include "api/papers_router.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "clients/embedding_client.hpp"
#include "config/dotenv.hpp"
#include "engines/segmenter/segmenter_data.hpp"
#include "http/openapi.hpp"
#include "ingestion/orchestrator/interrupted_imports.hpp"
#include "ingestion/stages.hpp"
#include "library/doc_manager.hpp"
#include "library/library_backup.hpp"
#include "library/library_check.hpp"
#include "metrics/service_metrics.hpp"
#include "retrieval/hybrid_retriever.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <algorithm>
#include <chrono>

namespace rag {

namespace json = boost::json;

namespace {

boost::asio::awaitable<http::Response> get_health(http::Request&) {
  co_return http::Response::json(json::object{{"status", "ok"}});
}

//! Checks the library as the start-up found it and logs each disagreement; never stops the start.
//! It reads every store whole, so it runs on the worker pool while the service already answers.
void log_library_check(const RagComponents& components) {
  // The job captures copies of the location and of the shared pointers instead of a reference to
  // components, so both stores stay alive until the check has returned.
  post_to_worker_pool([where = components.where, vectors = components.vector_store, keywords = components.bm25] {
    // post_to_worker_pool rethrows what its job throws, and an exception that leaves a pool
    // thread's handler terminates the process. Catching here keeps a failed check down to a
    // warning.
    try {
      const LibraryReport report = check_library(where, *vectors, *keywords);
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

//! The configuration files read, in order, so that an operator sees where each value came from.
void log_config_sources(const RAGDatabaseConfig& config) {
  std::string files;
  // The separator goes in front of a path only when text is already there, so sources a and b give
  // "a, b" with no trailing comma.
  for (const ConfigSource& source : config.sources) files += (files.empty() ? "" : ", ") + source.path;
  log::service().info("配置文件: {}", files.empty() ? "无 (全部使用默认值)" : files);
}

}  // namespace

// The components must have been built by now: on a fresh ServiceApp each pointer handed to the
// route groups would be null. The OpenAPI text is generated as the last step, so a route added
// after that point would be served but not described.
void mount_routes(ServiceApp& app) {
  const RagComponents& c = app.components;
  api::add_papers_routes(app.router, {.doc_manager = c.doc_manager, .deployment = c.where.deployment});
  // A negative min_free_mb counts as 0. The value is widened to 64 bits before the shift turns
  // megabytes into bytes, so 4096 gives 4294967296, which a 32-bit int could not hold.
  api::mount_import_router(
      app.router, {.orchestrator = c.orchestrator,
                   .sqlite = c.sqlite,
                   .deployment = c.where.deployment,
                   .data_dir = c.where.data_dir,
                   .min_free_bytes = static_cast<std::uint64_t>(std::max(c.config.storage.min_free_mb, 0)) << 20});
  api::add_internal_routes(app.router, {.retriever = c.retriever,
                                        .doc_manager = c.doc_manager,
                                        .parser = c.config.parser,
                                        .converter = c.config.converter.limits(),
                                        .reembedder = c.reembedder});
  // The backup object is not one of the RagComponents: it is created here over the same stores and
  // handed to its routes, and ServiceApp has no member for it.
  api::add_backup_routes(app.router, {.backup = std::make_shared<LibraryBackup>(
                                          c.sqlite, c.vector_store, c.bm25, c.doc_manager, c.where, kServiceVersion)});
  http::Route& health = app.router.get("/health", get_health);
  // The name and the documentation are set on the route after it is registered, and before the
  // description below is generated from the router.
  health.name = "get_health";
  health.doc = {.summary = "Health",
                .description = "Answers {\"status\": \"ok\"} while the service serves; touches no component.",
                .answers = {http::json_answer(200, "The service serves", "Health")}};
  // The constant must stay equal to the status get_health answers, or the published schema would
  // contradict the response.
  app.router.add_schema("Health", json::object{{"type", "object"},
                                               {"required", json::array{"status"}},
                                               {"properties", {{"status", {{"const", "ok"}}}}}});
  api::add_metrics_routes(app.router,
                          {.metrics = c.metrics, .orchestrator = c.orchestrator, .sqlite = c.sqlite, .bm25 = c.bm25});
  // The description is built once all routes exist, from the routes themselves.
  const auto description = std::make_shared<std::string>();
  // The handler captures a pointer to a string that is still empty at this moment. The route has
  // to exist before the text is generated so that it appears in its own description; the
  // assignment below then fills the string the handler already shares.
  http::Route& openapi =
      app.router.get("/openapi.json", [description](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response r;
        r.body = *description;
        // The body is text serialized beforehand and not built by Response::json, so the content
        // type is set by hand.
        r.set_header("Content-Type", "application/json");
        co_return r;
      });
  openapi.name = "get_openapi";
  openapi.doc = {.summary = "This description",
                 .description = "The OpenAPI description of every route, generated from the routes themselves.",
                 .answers = {{200, "The description", "application/json", json::object{{"type", "object"}}}}};
  *description = json::serialize(http::openapi_document(
      app.router, {.title = app.title,
                   .version = kServiceVersion,
                   .description = "Imports academic PDFs into a local library (parse, clean, chunk, embed, index), "
                                  "answers hybrid searches over it, manages the library and extracts the text of "
                                  "one-off attachments. No route asks for authentication: the service listens on "
                                  "loopback beside the application server that calls it.",
                   .server_url = "http://127.0.0.1:8002",
                   .licence = "LicenseRef-Proprietary"}));
}

// Starts from the defaults of http::ServerLimits and overwrites them only where a setting is
// usable. A request body size or head timeout below 1 therefore leaves its default in place.
http::ServerLimits server_limits(const ServerConfig& config, std::uint64_t open_file_limit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Descriptors kept for the stores, uploads and outgoing requests when connections are many.
  constexpr std::uint64_t kFileReserve = 256;
  http::ServerLimits limits;
  // kMiB is a 64-bit constant, so the product is computed in 64 bits: 20 MB becomes 20971520
  // bytes.
  if (config.max_request_body_mb >= 1) limits.buffered_body_limit = config.max_request_body_mb * kMiB;
  // Unlike the limit above, this one is assigned in either case: 0 or a negative setting replaces
  // the default with an empty optional.
  limits.streamed_body_limit =
      config.max_upload_mb > 0 ? std::optional<std::uint64_t>(config.max_upload_mb * kMiB) : std::nullopt;
  if (config.head_timeout >= 1) limits.head_timeout = std::chrono::seconds(config.head_timeout);
  // A configured count is taken as it is, without comparing it with open_file_limit. The automatic
  // count is the larger of half the descriptors and all but kFileReserve: 1024 gives max(512, 768)
  // = 768, while 300 gives max(150, 44) = 150. The inner min stops the unsigned subtraction from
  // wrapping when the limit is below the reserve. With an unknown limit of 0 the default stays.
  if (config.max_connections > 0)
    limits.max_connections = static_cast<std::size_t>(config.max_connections);
  else if (open_file_limit > 0)
    limits.max_connections = static_cast<std::size_t>(
        std::max<std::uint64_t>(open_file_limit / 2, open_file_limit - std::min(open_file_limit, kFileReserve)));
  return limits;
}

// The steps build on each other, and an exception from one of them leaves app without the parts
// that come later.
void run_startup(ServiceApp& app) {
  // Comes first because the library's location depends on environment variables such as
  // RAG_DATA_DIR.
  load_dotenv(program_dir() / ".env");
  RAGDatabaseConfig config = load_rag_config();
  log_config_sources(config);
  // Every import's index stage needs the segmenter's data: a missing file stops the start here.
  segmenter::SegmenterData::shared();
  // Worked out while config is still whole; it is moved away in the last step.
  const LibraryLocation where = library_location(config);
  // The directory must exist before the lock on it is created, and the lock comes before the
  // factory initialises the stores inside.
  std::filesystem::create_directories(where.data_dir);
  app.data_dir_lock = std::make_unique<DataDirLock>(where.data_dir);
  start_components(app, std::move(config), where);
}

// Takes no lock and creates no directory lock object itself, so a caller that skips run_startup
// has to arrange exclusive use of the data directory.
void start_components(ServiceApp& app, RAGDatabaseConfig config, const LibraryLocation& where) {
  app.components = create_rag_database(std::move(config), where);
  // Called before the library check is posted, so that the check does not start on a library whose
  // interrupted imports are still to be recovered.
  recover_interrupted_imports(*app.components.stages, *app.components.sqlite);
  // This only queues the check, so its findings may be logged after the ready message below.
  log_library_check(app.components);
  log::service().info("RAG 微服务就绪");
}

}  // namespace rag
