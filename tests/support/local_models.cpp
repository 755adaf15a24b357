#include "support/local_models.hpp"

#include "support/http_test_client.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace rag::test {

LocalModels::LocalModels(const std::vector<std::string>& args) {
  const auto port_file = dir_.path() / "port";
  std::vector<std::string> all = {"--port", "0", "--port-file", port_file.string()};
  all.insert(all.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(std::filesystem::path(RAG_BIN_DIR) / "local-models", all,
                                            std::map<std::string, std::optional<std::string>>{},
                                            dir_.path() / "local-models.log");
  for (int i = 0; i < 400 && port_ == 0; ++i) {
    if (std::filesystem::exists(port_file)) {
      const std::string text = read_file(port_file);
      if (!text.empty()) port_ = static_cast<unsigned short>(std::stoul(text));
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port_ == 0) throw std::runtime_error("local-models did not start: " + read_file(dir_.path() / "local-models.log"));
}

std::string LocalModels::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void LocalModels::set_faults(const std::string& rules_json) const {
  const auto r = http_request(port_, "POST", "/_control/faults", rules_json);
  if (r.status != 200) throw std::runtime_error("fault rules refused: " + r.body);
}

}  // namespace rag::test
