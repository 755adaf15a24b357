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

// Fractional seconds of wall-clock time; system_clock is needed here because a steady clock does
// not count from the Unix epoch.
double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fetches, parses and summarizes the metrics in turn. A refused or unreadable answer is reported
// on stderr with exit status 1, while a bad address or a failed connection leaves as an exception
// for the caller to handle.
int run(const Arguments& args) {
  const std::string url = server_url(args);
  const auto server = parse_server(url);
  if (!server) throw UsageError("无法识别的服务地址: " + url);
  const StringResponse res = send_request(*server, boost::beast::http::verb::get, "/metrics");
  // Checked before parsing, so that an error answer is shown with its own detail and not reported
  // as unrecognizable metrics.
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
  // Prints the address as it was given, not the parsed host and port. The summary gets the current
  // time as an argument, read after the answer has arrived.
  std::printf("service: %s\n%s", url.c_str(), metrics::summarize_status(exposition, seconds_since_epoch()).c_str());
  return 0;
}

CommandSpec status_spec() {
  return {.operands = "",
          .description =
              "Summarizes a running service from its metrics (GET /metrics): library size, imports running\n"
              "and waiting, failed imports by error code, OCR pages and texts not sent thanks to stored\n"
              "results, and search latency percentiles. Counts are since the service started.\n",
          .options = {server_option()},
          .max_operands = 0};
}

}  // namespace

Command status_command() { return {"status", "what a running service is doing, from its metrics", status_spec, run}; }

}  // namespace rag::cli
