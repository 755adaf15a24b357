/*
 * Runs rag-service over a temporary root and talks to it over HTTP on one port. The constructor
 * writes the two settings files, picks the port and starts the process, so a later start or launch
 * reuses the same directories and port. Calls that signal the process or wait for its end need one
 * launched before.
 */
#include "support/service_process.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace rag::test {

std::string local_models_settings(const LocalModelsProcess& models, int dimension, bool ocr) {
  boost::json::object section{
      {"embedding",
       {{"api_key", "local"}, {"base_url", models.base_url()}, {"model", "m"}, {"embedding_dim", dimension}}}};
  if (ocr) section["ocr"] = {{"api_keys", {"local"}}, {"base_url", models.base_url()}};
  return boost::json::serialize(section);
}

RagServiceProcess::RagServiceProcess(const std::string& rag_database, const std::string& rag_json,
                                     const std::map<std::string, std::optional<std::string>>& extra_env) {
  reconfigure(rag_database, rag_json);
  port_ = free_port();
  start(extra_env);
}

void RagServiceProcess::reconfigure(const std::string& rag_database, const std::string& rag_json) {
  // rag_database is pasted in as raw JSON, so it must already be serialized, for example by
  // local_models_settings.
  dir_.write("state/config/settings.json", R"({"rag_database": )" + rag_database + "}");
  dir_.write("state/config/rag.json", rag_json);
}

void RagServiceProcess::start(const std::map<std::string, std::optional<std::string>>& extra_env) {
  launch(extra_env);
  // The log goes into the exception because the temporary root, and service.log with it, is
  // removed when the constructor throws.
  if (!wait_healthy(port_, 30)) throw std::runtime_error("rag-service did not start:\n" + log());
}

void RagServiceProcess::launch(const std::map<std::string, std::optional<std::string>>& extra_env) {
  std::map<std::string, std::optional<std::string>> env{{"RAG_DATA_DIR", data_dir().string()},
                                                        {"PORT", std::to_string(port_)},
                                                        {"LARKSPUR_STATE_ROOT", (root() / "state").string()}};
  // insert keeps keys already present, so extra_env can't override RAG_DATA_DIR, PORT or
  // LARKSPUR_STATE_ROOT.
  env.insert(extra_env.begin(), extra_env.end());
  // The old ChildProcess is destroyed before the new one is built; assignment alone would build
  // the new one first, while the old might still hold the same port and log file.
  process_.reset();
  process_ = std::make_unique<ChildProcess>(std::filesystem::path(RAG_BIN_DIR) / "rag-service",
                                            std::vector<std::string>{}, env, root() / "service.log", root());
}

std::optional<int> RagServiceProcess::wait_exit(double timeout_s) { return process_->wait_exit(timeout_s); }

std::string RagServiceProcess::log() const { return read_file(root() / "service.log"); }

// Rereads the whole log about every 20 ms; at the deadline it returns the log even without the
// text, so the caller has to check for it.
std::string RagServiceProcess::wait_for_log(const std::string& text, std::size_t from, double timeout_s) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    std::string now = log();
    if (now.find(text, from) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpResult RagServiceProcess::request(const std::string& method, const std::string& target,
                                      const std::string& body) const {
  return http_request(port_, method, target, body);
}

std::string RagServiceProcess::upload(const std::string& file_name, const std::string& pdf) const {
  // The boundary in the header must be the one multipart_file puts between the parts.
  const auto answer = http_request(port_, "POST", "/api/import/upload", multipart_file(file_name, pdf),
                                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  if (answer.status != 200)
    throw std::runtime_error("upload answered " + std::to_string(answer.status) + ": " + answer.body);
  return std::string(boost::json::parse(answer.body).at("paper_id").as_string());
}

std::string RagServiceProcess::follow_progress(const std::string& paper_id) const {
  return http_request(port_, "GET", "/api/import/" + paper_id + "/progress").body;
}

std::optional<int> RagServiceProcess::stop() {
  process_->signal(SIGTERM);
  return process_->wait_exit(15);
}

void RagServiceProcess::kill() {
  process_->signal(SIGKILL);
  process_->wait_exit(15);
}

}  // namespace rag::test
