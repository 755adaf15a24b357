// Debian's own Prometheus server run as a child process for end-to-end tests: it scrapes one
// target every second into a storage directory of its own and answers instant queries.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace rag::test {

class PrometheusProcess {
 public:
  //! Where Debian installs the server.
  static constexpr const char* kProgram = "/usr/bin/prometheus";

  //! Starts the server scraping http://127.0.0.1:{target_port}/metrics as job "rag" and
  //! waits until it is ready; throws when it does not get ready.
  explicit PrometheusProcess(unsigned short target_port);

  unsigned short port() const { return port_; }
  std::string log() const;
  //! The sum of the values of an instant query's vector result; nullopt when the query
  //! failed or found no series.
  std::optional<double> query_sum(const std::string& promql) const;

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;  //!< ends before dir_ is removed
};

}  // namespace rag::test
