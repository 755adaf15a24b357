// A child process started by a test (the real binaries), killed when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {

class ChildProcess {
 public:
  //! Starts program with args; env entries are added to (or, with nullopt, removed from) the
  //! test's environment. Output goes to log_file, standard error to error_file when one is given.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log_file,
               const std::filesystem::path& cwd = {}, const std::filesystem::path& error_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  //! Waits up to timeout_s for the process to end; its exit code, or nullopt if still running.
  std::optional<int> wait_exit(double timeout_s);
  //! Sends a signal.
  void signal(int sig);

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
};

//! A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

//! Polls GET /health until it answers 200 or timeout_s passes.
bool wait_healthy(unsigned short port, double timeout_s);

}  // namespace rag::test
