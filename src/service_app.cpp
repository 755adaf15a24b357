/*
 * Serves the health check and runs the start-up steps, in which the .env file is loaded before the
 * component factory reads its settings.
 */
#include "service_app.hpp"

#include "api/import_router.hpp"
#include "base/log.hpp"
#include "dotenv.hpp"
#include "program_dir.hpp"
#include "stores/sqlite_store.hpp"

namespace rag {

namespace {

boost::asio::awaitable<http::Response> get_health(http::Request&) {
  co_return http::Response::json(boost::json::object{{"status", "ok"}});
}

}  // namespace

void mount_routes(ServiceApp& app) {
  app.router.get("/health", get_health).name = "get_health";
  // Routers in their fixed order: papers, import, internal.
  api::mount_import_router(app.router);
}

void publish_components(ServiceApp& app) {
  app.state.set("rag_sqlite", app.components.sqlite);
}

void run_startup(ServiceApp& app) {
  load_dotenv(program_dir() / ".env");
  app.components = create_rag_database();
  // Has to follow the factory, because it hands the store pointer just built there to the shared
  // application state.
  publish_components(app);
  log::service().info("RAG 微服务就绪");
}

}  // namespace rag
