/*
 * Checks HTTP answers against an API description with outside tools: a Prism proxy that sits
 * between test and service, a Python validator for a recorded answer, and a linter for the
 * description itself. PrismProxy and AnswerValidator keep the description in a directory they hold
 * as a member, where the tools also leave their logs, and both turn what was found into
 * ContractViolation values. The linter keeps no state between calls and returns counts with a
 * readable text.
 */
#include "support/contract_tools.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace rag::test {

namespace json = boost::json;

std::filesystem::path contract_tool(const std::string& name) {
  return std::filesystem::path(RAG_SOURCE_DIR) / "tools/api-contract/node_modules/.bin" / name;
}

PrismProxy::PrismProxy(const std::string& description, unsigned short upstream_port) {
  const auto document = dir_.write("openapi.json", description);
  port_ = free_port();
  // --errors false: the proxy forwards every request and reports what it found in a header.
  process_ = std::make_unique<ChildProcess>(
      contract_tool("prism"),
      std::vector<std::string>{"proxy", document.string(), "http://127.0.0.1:" + std::to_string(upstream_port),
                               "--host", "127.0.0.1", "--port", std::to_string(port_), "--errors", "false"},
      // Heads up to the service's own limit pass the proxy, so that the service's 431 is checked too.
      std::map<std::string, std::optional<std::string>>{{"NODE_OPTIONS", "--max-http-header-size=262144"}},
      dir_.path() / "prism.log", dir_.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      // The status is not looked at: an answer of any kind shows that the proxy is listening.
      http_request(port_, "GET", "/health");
      return;
    } catch (const std::exception&) {}
    // A timeout of 0 only polls. If the proxy has already ended, there is no point in waiting out
    // the 120 seconds, and the exception carries its log.
    if (process_->wait_exit(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("prism did not start:\n" + log());
}

std::string PrismProxy::log() const { return read_file(dir_.path() / "prism.log"); }

HttpResult PrismProxy::exchange(const std::string& method, const std::string& target, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::vector<ContractViolation>& violations) const {
  HttpResult answer = http_request(port_, method, target, body, headers);
  // Cleared before the header is looked up, so an exchange without findings leaves the list empty
  // and not with those of an earlier call.
  violations.clear();
  const auto found = answer.headers.find("sl-violations");
  if (found == answer.headers.end()) return answer;
  const json::value found_violations = json::parse(found->second);
  for (const auto& v : found_violations.as_array()) {
    const auto& o = v.as_object();
    ContractViolation violation;
    for (const auto& part : o.at("location").as_array()) {
      if (!violation.location.empty()) violation.location += '.';
      // The parts are joined with dots, and a part that is no string is written as JSON, so
      // ["body", 0, "id"] becomes body.0.id.
      violation.location += part.is_string() ? std::string(part.as_string()) : json::serialize(part);
    }
    // Severity is kept as JSON text, so a string keeps its quotes and a number becomes its digits.
    // Without the field, the default of ContractViolation stays.
    if (const auto* severity = o.if_contains("severity")) violation.severity = json::serialize(*severity);
    if (const auto* message = o.if_contains("message"); message && message->is_string())
      violation.message = std::string(message->as_string());
    violations.push_back(std::move(violation));
  }
  return answer;
}

AnswerValidator::AnswerValidator(const std::string& description) { dir_.write("openapi.json", description); }

std::vector<ContractViolation> AnswerValidator::violations(const std::string& method, const std::string& path,
                                                           const HttpResult& answer) const {
  json::object headers;
  for (const auto& [name, value] : answer.headers) headers[name] = value;
  const auto exchange = dir_.write("answer.json", json::serialize(json::object{{"method", method},
                                                                               {"path", path},
                                                                               {"status", answer.status},
                                                                               {"headers", std::move(headers)},
                                                                               {"body", answer.body}}));
  // The file names are the same for each call, so two calls on one validator must not overlap.
  const auto output = dir_.path() / "violations.json";
  const auto log = dir_.path() / "validate.log";
  // Debian's interpreter, which has Debian's python3-jsonschema.
  const std::string command = "/usr/bin/python3 " +
                              (std::filesystem::path(RAG_SOURCE_DIR) / "tests/contract/validate_answer.py").string() +
                              " " + (dir_.path() / "openapi.json").string() + " " + exchange.string() + " > " +
                              output.string() + " 2> " + log.string();
  // A non-zero status is taken as a failure of the validator, not as a violation; violations are
  // read from its output.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the answer validator failed:\n" + read_file(log));
  std::vector<ContractViolation> found;
  const json::value parsed = json::parse(read_file(output));
  // Only location and message are read from each entry; the severity is fixed as error.
  for (const auto& v : parsed.as_array())
    found.push_back({std::string(v.at("location").as_string()), "error", std::string(v.at("message").as_string())});
  return found;
}

LintReport redocly_lint(const std::string& description) {
  const TempDir dir;
  const auto document = dir.write("openapi.json", description);
  const auto output = dir.path() / "lint.json";
  const std::string command = contract_tool("redocly").string() + " lint --extends=recommended --format=json " +
                              document.string() + " > " + output.string() + " 2> " + (dir.path() / "lint.log").string();
  // The exit status is not used, since the counts come from the JSON output. If the linter writes
  // none, the parse below throws on the empty text.
  std::system(command.c_str());
  LintReport report;
  const std::string text = read_file(output);
  const json::value parsed = json::parse(text);
  report.errors = static_cast<int>(parsed.at("totals").at("errors").as_int64());
  report.warnings = static_cast<int>(parsed.at("totals").at("warnings").as_int64());
  for (const auto& problem : parsed.at("problems").as_array()) {
    const auto& p = problem.as_object();
    // Only the first location of a problem goes into the text, and a problem that lists none makes
    // at throw.
    report.text += std::string(p.at("severity").as_string()) + " " + std::string(p.at("ruleId").as_string()) + " at " +
                   std::string(p.at("location").at(0).at("pointer").as_string()) + ": " +
                   std::string(p.at("message").as_string()) + "\n";
  }
  return report;
}

}  // namespace rag::test
