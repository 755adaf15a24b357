// The HTTP contract's tools: from npm (tools/api-contract, installed by ./dev), Prism run as a
// validating proxy in front of a service and Redocly's lint of a description; from Debian,
// python3-jsonschema checking the answers that cannot pass the proxy.
#pragma once

#include "support/child_process.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rag::test {

//! Where ./dev installs the npm tools' programs.
std::filesystem::path contract_tool(const std::string& name);

//! One thing a validator found wrong with an exchange.
struct ContractViolation {
  std::string location;  //!< "request" or "response", then where
  std::string severity;
  std::string message;
};

//! Prism proxying 127.0.0.1:{upstream_port} and checking every exchange against a description.
class PrismProxy {
 public:
  //! Starts the proxy for the description (an OpenAPI document's text); waits until it listens.
  PrismProxy(const std::string& description, unsigned short upstream_port);

  unsigned short port() const { return port_; }
  std::string log() const;
  //! Sends one request through the proxy: the answer and what the proxy found wrong with it.
  HttpResult exchange(const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::vector<ContractViolation>& violations) const;

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

//! Checks single answers against a description with python3-jsonschema
//! (tests/contract/validate_answer.py): for answers the proxy would never see as sent, such as
//! those to a body it re-frames or to a connection refused before its request is read.
class AnswerValidator {
 public:
  explicit AnswerValidator(const std::string& description);
  //! What is wrong with an answer to method on a described path (its template, as in "paths").
  std::vector<ContractViolation> violations(const std::string& method, const std::string& path,
                                            const HttpResult& answer) const;

 private:
  TempDir dir_;
};

//! Redocly's recommended rules over a description: its problems, by severity.
struct LintReport {
  int errors = 0;
  int warnings = 0;
  std::string text;  //!< the lint's own report of each problem
};
LintReport redocly_lint(const std::string& description);

}  // namespace rag::test
