// The HTTP application of the service: its title, the components built by the start-up sequence,
// and the routes (papers, import, internal, health, metrics), each group given its components.
#pragma once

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
  RagComponents components;
};

//! The start-up sequence: .env beside the program, the component factory, the optional
//! reranker; throws when any step fails.
void run_startup(ServiceApp& app);

//! Mounts every router, in their fixed order, each with its components; after run_startup.
void mount_routes(ServiceApp& app);

//! The server's request size limits from the configuration's `server` section.
http::ServerLimits server_limits(const ServerConfig& config);

}  // namespace rag
