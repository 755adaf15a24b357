// The real rag-service run as a child process for end-to-end tests: its own deployment root,
// state root and free port, the model services of a local-models process, and helpers for the
// calls every such test makes (upload a file, follow its progress stream, stop).
#pragma once

#include "support/child_process.hpp"
#include "support/http_test_client.hpp"
#include "support/local_models.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rag::test {

//! The "rag_database" section of settings.json pointing at local-models: embeddings of the
//! given dimension, and the cloud OCR channel when ocr is true.
std::string local_models_settings(const LocalModelsProcess& models, int dimension, bool ocr);

class RagServiceProcess {
 public:
  //! Starts rag-service with state/config/settings.json = {"rag_database": rag_database}
  //! and state/config/rag.json = rag_json, and the extra environment variables given; waits
  //! until /health answers.
  explicit RagServiceProcess(const std::string& rag_database, const std::string& rag_json = "{}",
                             const std::map<std::string, std::optional<std::string>>& extra_env = {});

  unsigned short port() const { return port_; }
  //! The process id of the running service.
  int pid() const { return process_->pid(); }
  //! The deployment root: uploads are stored under data/uploads.
  const std::filesystem::path& root() const { return dir_.path(); }
  //! data/rag under the root: metadata.db, vectors.db, bm25_data.json.
  std::filesystem::path data_dir() const { return root() / "data/rag"; }
  std::string log() const;
  //! Waits up to timeout_s for text to appear in the log after its first `from` bytes; the log.
  std::string wait_for_log(const std::string& text, std::size_t from = 0, double timeout_s = 60) const;

  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "") const;
  //! Uploads a PDF to /api/import/upload and returns the paper id; throws on another status.
  std::string upload(const std::string& file_name, const std::string& pdf) const;
  //! Follows the paper's progress stream until it closes; the whole stream.
  std::string follow_progress(const std::string& paper_id) const;
  //! Sends SIGTERM and waits; the exit code, or nullopt when it did not stop in time.
  std::optional<int> stop();
  //! Ends the process with SIGKILL, as a crash would, and waits for it.
  void kill();
  //! Replaces settings.json's "rag_database" section and rag.json; the next start reads them.
  void reconfigure(const std::string& rag_database, const std::string& rag_json = "{}");
  //! Starts the service (again, after stop) over the same directories and port, with the
  //! extra environment variables given.
  void start(const std::map<std::string, std::optional<std::string>>& extra_env = {});
  //! Starts the service without waiting for it to answer (it may be meant to die soon).
  void launch(const std::map<std::string, std::optional<std::string>>& extra_env = {});
  //! Waits up to timeout_s for the process to end; its exit code, or nullopt while it runs.
  std::optional<int> wait_exit(double timeout_s);

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace rag::test
