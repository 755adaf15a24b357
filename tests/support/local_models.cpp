/*
 * Runs the local-models program as a child process and talks to it over loopback HTTP. The
 * constructor forks, then polls for a port file the child is told to write, and the port read from
 * it serves both the base URL and the control requests. Fault rules, request counts and the OCR
 * query go through one helper that opens a new connection per call and turns a refusal into an
 * exception. The destructor ends the child and collects it.
 */
#include "support/local_models.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace rag::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

LocalModelsProcess::LocalModelsProcess(const std::vector<std::string>& extra_args) {
  const char* bin_dir = std::getenv("RAG_BIN_DIR");
  const std::string program = std::string(bin_dir ? bin_dir : RAG_BIN_DIR) + "/local-models";
  const auto port_file = dir_.path() / "port";
  // Port 0 lets the system pick a free port, so the real number is known only through the port
  // file.
  std::vector<std::string> args = {program, "--port", "0", "--port-file", port_file.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // argv points into the strings of args, so args must not change between here and execv.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + program);
  if (pid_ == 0) {
    // The server dies with the test program, and never holds the test runner's output pipe.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would not come. The child then
    // has a new parent id, which this comparison with the id taken before the fork detects.
    if (getppid() != parent) _exit(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test program.
    _exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(port_file)) {
    int status = 0;
    // WNOHANG makes this a poll: a child that fails at once is reported right away instead of
    // after the 20 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("local-models exited at start");
    }
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("local-models did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port_ = static_cast<unsigned short>(std::stoul(read_file(port_file)));
}

LocalModelsProcess::~LocalModelsProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits without a time limit after SIGTERM, so the child is reaped and leaves no zombie.
    waitpid(pid_, &status, 0);
  }
}

std::string LocalModelsProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void LocalModelsProcess::set_faults(const std::string& rules_json) { control("POST", "/_control/faults", rules_json); }

boost::json::object LocalModelsProcess::stats() {
  return boost::json::parse(control("GET", "/_control/stats", "")).as_object();
}

int LocalModelsProcess::request_count(const std::string& endpoint) {
  const boost::json::object record = stats();
  // An endpoint without an entry in the counts gives a null pointer here and is reported as 0.
  const auto* count = record.at("counts").as_object().if_contains(endpoint);
  return count ? count->to_number<int>() : 0;
}

bool LocalModelsProcess::ocr_engine_available() {
  return boost::json::parse(control("GET", "/_control/ocr-engine", "")).at("available").as_bool();
}

std::string LocalModelsProcess::control(const std::string& method, const std::string& target, const std::string& body) {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  bhttp::write(stream, request);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(stream, buffer, response);
  if (response.result_int() != 200) throw std::runtime_error("local-models control: " + response.body());
  return response.body();
}

LocalModelsProcess& shared_local_models() {
  // The server stops when static objects are destroyed at program exit. If the constructor throws,
  // the next call tries again. Tests that use it share its fault rules and counts.
  static LocalModelsProcess process;
  return process;
}

}  // namespace rag::test
