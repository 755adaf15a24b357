// The local-models server run as a child process for tests: started on a free loopback port,
// driven through its control endpoints (fault rules, request record), stopped at the end.
#pragma once

#include "support/temp_dir.hpp"

#include <boost/json.hpp>

#include <sys/types.h>
#include <string>
#include <vector>

namespace rag::test {

class LocalModelsProcess {
 public:
  //! Starts RAG_BIN_DIR/local-models with the extra arguments and waits for its port.
  explicit LocalModelsProcess(const std::vector<std::string>& extra_args = {});
  ~LocalModelsProcess();
  LocalModelsProcess(const LocalModelsProcess&) = delete;
  LocalModelsProcess& operator=(const LocalModelsProcess&) = delete;

  unsigned short port() const { return port_; }
  //! "http://127.0.0.1:{port}/v1".
  std::string base_url() const;
  //! Replaces the fault rules (a JSON array) and clears the counts and the request record.
  void set_faults(const std::string& rules_json);
  //! {"counts", "max_in_flight", "requests"}.
  boost::json::object stats();
  //! Requests seen on one endpoint ("embeddings", "rerank", "chat/completions") since the last set_faults.
  int request_count(const std::string& endpoint);
  //! Whether the server can recognise image-only pages.
  bool ocr_engine_available();

 private:
  std::string control(const std::string& method, const std::string& target, const std::string& body);

  TempDir dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

//! One server shared by all tests of a program (started on first use).
LocalModelsProcess& shared_local_models();

}  // namespace rag::test
