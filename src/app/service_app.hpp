// The HTTP application of the service: its title, the components built by the start-up sequence,
// and the routes (papers, import, internal, health, metrics), each group given its components.
#pragma once

#include "app/rag_setup.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "library/data_dir_lock.hpp"

#include <memory>
#include <string>

namespace rag {

inline constexpr const char* kAppTitle = "RAG 检索 + 导入微服务";
inline constexpr const char* kServiceVersion = "1.0.0";

struct ServiceApp {
  std::string title = kAppTitle;
  http::Router router;
  std::unique_ptr<DataDirLock> data_dir_lock;  //!< held from the start-up to the process's end
  RagComponents components;
};

//! The start-up sequence: .env beside the program, the configuration and the library the
//! environment names, the data files beside the program, the data directory's lock, then
//! start_components; throws when any step fails.
void run_startup(ServiceApp& app);

//! The start-up over a given configuration and library: the component factory, the recovery of
//! interrupted imports, the library check, the optional reranker; throws when any step fails.
void start_components(ServiceApp& app, RAGDatabaseConfig config, const LibraryLocation& where);

//! Mounts every router, in their fixed order, each with its components; after run_startup.
void mount_routes(ServiceApp& app);

//! The server's request and connection limits from the configuration's `server` section; an
//! automatic connection limit stays below open_file_limit (0: unknown, no limit).
http::ServerLimits server_limits(const ServerConfig& config, std::uint64_t open_file_limit);

}  // namespace rag
