// ragctl status: reads GET /metrics of a running service and prints a short summary of what
// it is doing (see metrics/status_summary.hpp).
#include "cli/commands.hpp"
#include "cli/service_client.hpp"
#include "metrics/exposition_parser.hpp"
#include "metrics/status_summary.hpp"

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace rag::cli {

namespace {

constexpr const char* kUsage =
    "usage: ragctl status [--server URL]\n"
    "\n"
    "Summarizes a running service from its metrics (GET /metrics): library size, imports running\n"
    "and waiting, failed imports by error code, OCR pages and texts not sent thanks to stored\n"
    "results, and search latency percentiles. Counts are since the service started.\n"
    "  --server URL the service (default http://127.0.0.1:8002)\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "ragctl status: %s\n%s", message.c_str(), kUsage);
  return 2;
}

double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int run_status_command(int argc, char** argv) {
  std::string server_url = kDefaultServer;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--server" && i + 1 < argc) {
      server_url = argv[++i];
    } else {
      return usage_error("unknown argument or missing value: " + arg);
    }
  }
  const auto server = parse_server(server_url);
  if (!server) {
    std::fprintf(stderr, "ragctl status: 无法识别的服务地址: %s\n", server_url.c_str());
    return 2;
  }
  const StringResponse res = send_request(*server, boost::beast::http::verb::get, "/metrics");
  if (res.result_int() != 200) {
    std::fprintf(stderr, "ragctl status: 读取指标失败 (HTTP %u): %s\n", res.result_int(), error_detail(res).c_str());
    return 1;
  }
  metrics::Exposition exposition;
  try {
    exposition = metrics::parse_exposition(res.body());
  } catch (const metrics::ExpositionError& e) {
    std::fprintf(stderr, "ragctl status: 服务的指标无法识别: %s\n", e.what());
    return 1;
  }
  std::printf("service: %s\n%s", server_url.c_str(), metrics::summarize_status(exposition, seconds_since_epoch()).c_str());
  return 0;
}

}  // namespace rag::cli
