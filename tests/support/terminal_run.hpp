// Runs a program on a pseudo-terminal of a fixed size, as a user's terminal would run it, and
// gives back everything it wrote there; and reads such output back as the screen lines a
// terminal would hold, with the widest of them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {

struct TerminalRun {
  std::string output;  //!< every byte written to the terminal (line ends as "\r\n")
  int exit_code = -1;
  std::optional<std::size_t> resized_at;  //!< bytes of output read when the terminal was resized
};

//! A change of the terminal's size, as a user's dragging it would make, once the output holds
//! `when` (the program gets SIGWINCH).
struct TerminalResize {
  std::string when;
  unsigned short columns;
  unsigned short rows;
};

//! Starts program with args on a new pseudo-terminal of columns x rows (env as ChildProcess
//! takes it) and reads until it exits; throws when it runs longer than timeout_s.
TerminalRun run_on_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env, unsigned short columns,
                            unsigned short rows, double timeout_s, const std::optional<TerminalResize>& resize = {});

//! The widest run of text the output puts on one screen line: text between line breaks and
//! carriage returns, escape sequences left out, in terminal cells.
std::size_t widest_screen_line(const std::string& output);

}  // namespace rag::test
