// Resources that really run out under the real service: a data file system that fills up (a
// small tmpfs mounted for the data directory) and a descriptor table smaller than its clients.
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/local_models.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"
#include "support/text_pdf.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs of a fixed size mounted on a directory for the test's lifetime.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) refusal_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (refusal_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  //! Why mounting was refused; empty when it is mounted.
  const std::string& refusal() const { return refusal_; }

 private:
  fs::path dir_;
  std::string refusal_;
};

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Takes the free space of the file system holding dir with one file, down to what is to be left.
void fill_leaving(const fs::path& filler, std::uint64_t leave) {
  std::ofstream out(filler, std::ios::binary | std::ios::app);
  const std::string block(4096, 'x');
  while (free_bytes(filler.parent_path()) > leave &&
         out.write(block.data(), static_cast<std::streamsize>(block.size())).flush()) {}
}

std::string upload_answer(const RagServiceProcess& service, const std::string& pdf, unsigned& status) {
  const HttpResult r = http_request(service.port(), "POST", "/api/import/upload", multipart_file("full.pdf", pdf),
                                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  status = r.status;
  return r.body;
}

std::string paper_status(const RagServiceProcess& service, const std::string& paper_id) {
  const auto rows =
      sqlite_rows(service.data_dir() / "metadata.db", "SELECT status FROM papers WHERE paper_id = '" + paper_id + "'");
  return rows.empty() ? "" : rows[0][0];
}

// On a data file system with less room than the margin, an upload is refused with 507. An import
// that fills it up ends "failed" with storage_full; once room returns its failure is recorded
// without any new request, and a resume, without a restart, runs it to its end.
TEST(ResourceExhaustion, AFullDataFileSystemEndsTheImportAndAResumeFinishesIt) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false), R"({"storage": {"min_free_mb": 1}})");
  service.stop();
  const TmpfsMount mount(service.data_dir(), 16u << 20);
  if (!mount.refusal().empty()) GTEST_SKIP() << "this machine refuses to mount a tmpfs: " << mount.refusal();
  service.start();
  const fs::path filler = service.data_dir() / "filler";
  std::vector<std::string> pages;
  pages.reserve(12);
  for (int i = 0; i < 12; ++i) pages.push_back("Irrigation canals of page " + std::to_string(i) + " carry water.");
  const std::string pdf = make_text_pdf(pages);

  fill_leaving(filler, 256u << 10);
  unsigned status = 0;
  const std::string refused = upload_answer(service, pdf, status);
  EXPECT_EQ(status, 507u) << refused;
  EXPECT_NE(refused.find("(storage.min_free_mb)"), std::string::npos) << refused;

  fs::remove(filler);
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 1}])");
  const std::string id = service.upload("full.pdf", pdf);
  ASSERT_TRUE(eventually([&] { return models.request_count("embeddings") > 0; }));
  fill_leaving(filler, 0);
  const std::string stream = service.follow_progress(id);
  EXPECT_NE(stream.find(R"("stage": "failed")"), std::string::npos) << stream << service.log();
  EXPECT_NE(stream.find(R"("error_code": "storage_full")"), std::string::npos) << stream;

  models.set_faults("[]");
  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return paper_status(service, id) == "failed"; }, std::chrono::seconds(30)))
      << service.log();
  EXPECT_EQ(service.request("POST", "/api/import/" + id + "/resume").status, 200u);
  const std::string resumed = service.follow_progress(id);
  EXPECT_NE(resumed.find(R"("stage": "done")"), std::string::npos) << resumed << service.log();
  EXPECT_EQ(paper_status(service, id), "completed");
}

// A kept-alive client that asked GET /health once; status is 0 when no answer came.
struct KeptClient {
  int fd = -1;
  unsigned status = 0;
};

KeptClient ask_health_and_keep(unsigned short port) {
  KeptClient client;
  client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const timeval wait{30, 0};  // a bound on a hang, far above any answer
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return client;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return client;
  std::string answer;
  char buffer[4096];
  for (ssize_t n;
       answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(client.fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  if (answer.starts_with("HTTP/1.1 ")) client.status = static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
  return client;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Left with 48 descriptors and a connection limit far above them, the service serves 80
// kept-alive clients one after another by closing the oldest idle ones once only its reserve of
// descriptors is left, still answers a new /health, and logs the shortage once. The reserve is
// what the sanitizers need too: their vptr check opens a pipe.
TEST(ResourceExhaustion, KeepAliveClientsBeyondTheDescriptorLimitAreAllServed) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<RagServiceProcess> service;
  service.emplace("{}", R"({"server": {"max_connections": 1000}})");
  const rlimit lowered{48, 48};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
  std::vector<KeptClient> clients;
  clients.reserve(80);
  for (int i = 0; i < 80; ++i) clients.push_back(ask_health_and_keep(service->port()));
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i].status, 200u) << "client " << i;
  EXPECT_EQ(service->request("GET", "/health").status, 200u);
  for (const KeptClient& client : clients) ::close(client.fd);

  const std::string log = service->log();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
  const std::size_t logged = occurrences(log, "文件描述符耗尽");
  EXPECT_GE(logged, 1u) << log;
  EXPECT_LE(logged, 1u + static_cast<std::size_t>(minutes.count())) << log;
}

}  // namespace
}  // namespace rag::test
