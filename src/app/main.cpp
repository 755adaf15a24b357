// rag-service: the process entry. Logging, the application and its routes, the listen
// address from HOST and PORT, the start-up sequence, then serving until SIGINT/SIGTERM, after
// which the requests in flight are answered before the process ends.
#include "app/service_app.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/open_file_limit.hpp"
#include "base/utf8.hpp"
#include "http/server.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "library/reembedder.hpp"
#include "stores/keyword/bm25_store.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

struct ListenAddress {
  std::string host;
  unsigned short port;
};

// HOST (default 127.0.0.1) and PORT (default 8002; empty or blank counts as unset).
std::optional<ListenAddress> listen_address_from_env(std::string& error) {
  ListenAddress a{"127.0.0.1", 8002};
  if (const char* host = std::getenv("HOST")) a.host = host;
  if (const char* port = std::getenv("PORT")) {
    const std::string text = rag::utf8::trim(port);
    if (!text.empty()) {
      int value = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || p != text.data() + text.size() || value < 0 || value > 65535) {
        error = "PORT is not a valid port number: " + std::string(port);
        return std::nullopt;
      }
      a.port = static_cast<unsigned short>(value);
    }
  }
  return a;
}

constexpr const char* kUsage =
    "usage: rag-service [--help] [--version]\n"
    "\n"
    "Serves the paper library over HTTP until SIGINT or SIGTERM. Everything else comes from the\n"
    "environment and the configuration files:\n"
    "  HOST, PORT            listen address (default 127.0.0.1:8002)\n"
    "  RAG_DATA_DIR          data directory (else storage.data_dir, else the working directory)\n"
    "  LARKSPUR_STATE_ROOT   a further place searched for config/settings.json and config/rag.json\n"
    "  .env beside the program fills in variables the environment lacks.\n";

//! Answers the command line before anything starts: the status to exit with, or nullopt to serve.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("rag-service %s\n", rag::kServiceVersion);
    return 0;
  }
  const bool known_first = arg == "--help" || arg == "-h" || arg == "--version";
  std::fprintf(stderr, "rag-service: unexpected argument: %s\n%s", known_first ? argv[2] : argv[1], kUsage);
  return 2;
}

// Stops the loop once no request is waiting for its answer and no import is running any more,
// or at the deadline (work still running on a worker thread, a PDF being parsed, cannot be
// interrupted and is abandoned then).
void stop_when_idle(boost::asio::io_context& ioc, boost::asio::steady_timer& timer, const rag::http::HttpServer& server,
                    const std::shared_ptr<rag::PipelineOrchestrator>& orchestrator,
                    std::chrono::steady_clock::time_point deadline) {
  const bool imports_running = orchestrator && orchestrator->any_running();
  if ((!imports_running && server.requests_in_flight() == 0) || std::chrono::steady_clock::now() >= deadline) {
    ioc.stop();
    return;
  }
  timer.expires_after(std::chrono::milliseconds(20));
  timer.async_wait([&ioc, &timer, &server, orchestrator, deadline](const boost::system::error_code&) {
    stop_when_idle(ioc, timer, server, orchestrator, deadline);
  });
}

}  // namespace

// An exception that escapes the event loop is a fault: it ends the process (std::terminate).
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (const auto status = answer_arguments(argc, argv)) return *status;
  rag::log::configure();
  // The event loop outlives the components: client connections belong to it.
  boost::asio::io_context ioc(1);
  rag::ServiceApp app;

  std::string error;
  const auto address = listen_address_from_env(error);
  if (!address) {
    rag::log::service().critical("{}", error);
    return 2;
  }

  try {
    rag::run_startup(app);
  } catch (const std::exception& e) {
    rag::log::service().critical("启动失败: {}", e.what());
    return 1;
  }

  rag::mount_routes(app);
  const std::uint64_t open_file_limit = rag::raise_open_file_limit();
  rag::http::HttpServer server(ioc, app.router, rag::server_limits(app.components.config.server, open_file_limit));
  try {
    server.listen(address->host, address->port);
  } catch (const std::exception& e) {
    rag::log::service().critical("无法监听 {}:{}: {}", address->host, address->port, e.what());
    return 1;
  }
  server.start();
  app.components.reembedder->resume_if_interrupted(ioc.get_executor());
  rag::log::service().info("{} 监听 http://{}:{}", app.title, address->host, server.port());

  // How long a stop waits for the answers it owes and for cancelled imports to unwind.
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(app.components.config.server.shutdown_grace));
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  boost::asio::steady_timer shutdown_timer(ioc);
  signals.async_wait([&](const boost::system::error_code&, int signal) {
    rag::log::service().info("收到信号 {}, 停止服务", signal);
    // No new connection is accepted; requests already read are answered within the grace period.
    server.stop();
    // Running imports are cancelled, not rolled back, so that they can be resumed later.
    const auto orchestrator = app.components.orchestrator;
    if (orchestrator) orchestrator->cancel_all();
    stop_when_idle(ioc, shutdown_timer, server, orchestrator, std::chrono::steady_clock::now() + grace);
  });
  ioc.run();
  if (server.requests_in_flight() > 0)
    rag::log::service().warn("停止时仍有 {} 个请求未答复(超过 server.shutdown_grace)", server.requests_in_flight());
  // Store writes of the cancelled imports run on the worker pool; they end before the index is
  // folded, unless one of them (a PDF being parsed) outlasts the grace period.
  if (!rag::drain_worker_pool(grace)) rag::log::service().warn("工作线程仍有任务未结束, 直接退出");
  // The keyword index's journal goes into its file, so that the next start reads one file.
  try {
    app.components.bm25->fold();
  } catch (const std::exception& e) {
    rag::log::service().warn("BM25 日志合并失败(下次启动时重放): {}", e.what());
  }
  // No teardown: work of the cancelled imports may still sit on worker threads or in the
  // loop's queue, bound to the components. Stores commit as they write, so ending the process
  // here leaves the same files as a kill would; only the log needs its last lines written.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(0);
}
