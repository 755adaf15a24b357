/*
 * Forks a child on a pseudo-terminal, collects what it writes through the master side until the
 * terminal closes, then reaps it and turns its status into one exit code. widest_screen_line works
 * on such output separately, cutting it into lines and measuring them without escape sequences.
 */
#include "support/terminal_run.hpp"

#include "cli/terminal_text.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace rag::test {

TerminalRun run_on_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env, unsigned short columns,
                            unsigned short rows, double timeout_s, const std::optional<TerminalResize>& resize) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // execv takes non-const char pointers, so argv points into these copies, which must stay
    // unchanged until the call.
    std::vector<std::string> copy = args;
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and buffers inherited from the test process; 127 is the
    // shell's code for a command that was not found.
    _exit(127);
  }

  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char block[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ::close(master);
      throw std::runtime_error("still running on the terminal after the time limit:\n" + run.output);
    }
    pollfd readable{master, POLLIN, 0};
    // The 100 ms limit brings a silent program back to the deadline check.
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, block, sizeof block);
    if (n <= 0) break;  // EIO once the program and its children have closed the terminal
    run.output.append(block, static_cast<std::size_t>(n));
    // The whole output is searched, so a text split over two reads is still found; resized_at may
    // lie past its end, as the rest of the block counts too.
    if (resize && !run.resized_at && run.output.find(resize->when) != std::string::npos) {
      winsize resized{};
      resized.ws_col = resize->columns;
      resized.ws_row = resize->rows;
      ioctl(master, TIOCSWINSZ, &resized);
      run.resized_at = run.output.size();
    }
  }
  ::close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::size_t widest_screen_line(const std::string& output) {
  std::size_t widest = 0;
  std::string line;
  const auto measure = [&] {
    widest = std::max(widest, cli::display_width(line));
    line.clear();
  };
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\x1b') {
      // CSI: ESC [ parameters, then one final byte in @..~
      if (i + 1 < output.size() && output[i + 1] == '[') {
        // The skip stops on the final byte, which the outer ++i then steps over: ESC[31mab adds
        // only ab, 2 cells.
        i += 2;
        while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
      }
    } else if (c == '\r' || c == '\n') {
      measure();
    } else {
      line += c;
    }
  }
  measure();
  return widest;
}

}  // namespace rag::test
