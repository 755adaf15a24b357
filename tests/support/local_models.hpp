// The local model services (tools/local-models) started for one test, on a free port.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace rag::test {

class LocalModels {
 public:
  //! Starts local-models with extra arguments (e.g. {"--dimension", "64"}).
  explicit LocalModels(const std::vector<std::string>& args = {});
  unsigned short port() const { return port_; }
  //! The base URL the clients take: http://127.0.0.1:PORT/v1
  std::string base_url() const;
  //! Replaces the fault rules (a JSON array) through the control endpoint.
  void set_faults(const std::string& rules_json) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  unsigned short port_ = 0;
};

}  // namespace rag::test
