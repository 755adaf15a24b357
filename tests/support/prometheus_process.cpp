/*
 * Runs a Prometheus server as a child process that scrapes one loopback port each second, and asks
 * it for sums. The constructor writes the configuration, starts the server on a free port and
 * returns only after its readiness endpoint has answered 200. Queries then go to its HTTP API. The
 * configuration, the data and the log live in the object's own directory.
 */
#include "support/prometheus_process.hpp"

#include "support/http_test_client.hpp"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace rag::test {

namespace json = boost::json;

PrometheusProcess::PrometheusProcess(unsigned short target_port) {
  // A scrape may take as long as the interval: a loaded test machine must not read as "down".
  const auto config = dir_.write("prometheus.yml",
                                 "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  scrape_timeout: 1s\n"
                                 "scrape_configs:\n"
                                 "  - job_name: rag\n"
                                 "    static_configs:\n"
                                 "      - targets: ['127.0.0.1:" +
                                     std::to_string(target_port) + "']\n");
  // Chosen before the start, because the port goes into the command line and is used for the
  // requests afterwards.
  port_ = free_port();
  process_ = std::make_unique<ChildProcess>(
      kProgram,
      std::vector<std::string>{"--config.file=" + config.string(),
                               "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
      std::map<std::string, std::optional<std::string>>{}, dir_.path() / "prometheus.log", dir_.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (http_request(port_, "GET", "/-/ready").status == 200) return;
    } catch (const std::exception&) {}
    // A server that has exited will not become ready, so this skips the rest of the 60 seconds and
    // goes on to the error that carries its log.
    if (process_->wait_exit(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("prometheus did not get ready:\n" + log());
}

std::string PrometheusProcess::log() const { return read_file(dir_.path() / "prometheus.log"); }

std::optional<double> PrometheusProcess::query_sum(const std::string& promql) const {
  const auto answer =
      http_request(port_, "GET", "/api/v1/query?query=" + boost::urls::encode(promql, boost::urls::unreserved_chars));
  if (answer.status != 200) return std::nullopt;
  const json::value body = json::parse(answer.body);
  const auto& result = body.at("data").at("result").as_array();
  // No matching series gives nullopt, which keeps "no data" apart from a sum of 0.
  if (result.empty()) return std::nullopt;
  double sum = 0;
  // A sample is a pair of timestamp and value, with the value as a string: "2" and "3.5" add up to
  // 5.5. The expression must yield an instant vector, as a scalar result has no series to walk
  // through.
  for (const auto& series : result) sum += std::stod(std::string(series.at("value").as_array().at(1).as_string()));
  return sum;
}

}  // namespace rag::test
