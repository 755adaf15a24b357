// The HTTP application of the service: its title, routes (papers, import, internal, health, metrics)
// and the application state filled by the start-up sequence.
#pragma once

#include "http/app_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "rag_setup.hpp"

#include <string>

namespace rag {

inline constexpr const char* kAppTitle = "RAG 检索 + 导入微服务";
inline constexpr const char* kServiceVersion = "1.0.0";

struct ServiceApp {
  std::string title = kAppTitle;
  http::Router router;
  http::AppState state;
  RagComponents components;
};

//! Creates the application with every router mounted, in their fixed order.
void mount_routes(ServiceApp& app);

//! The start-up sequence: .env beside the program, the component factory, the optional
//! reranker, the application state; throws when any step fails.
void run_startup(ServiceApp& app);

//! The server's request size limits from the configuration's `server` section.
http::ServerLimits server_limits(const ServerConfig& config);

//! Publishes the components in the application state under their fixed entry names.
void publish_components(ServiceApp& app);

}  // namespace rag
