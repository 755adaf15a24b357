#include "cli/terminal_progress.hpp"

#include "cli/import_texts.hpp"
#include "cli/terminal_text.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rag::cli {

namespace {

//! Cells left free at the end of a line: a line that fills the last column makes some terminals wrap.
constexpr std::size_t kSpareCells = 1;

}  // namespace

TerminalSize terminal_size(std::FILE* stream) {
  TerminalSize size;
  winsize ws{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  } else if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
    size.columns = static_cast<std::size_t>(std::atoi(columns));
  }
  return size;
}

bool is_live_terminal(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return ::isatty(::fileno(stream)) && !(term && std::strcmp(term, "dumb") == 0);
}

void TerminalProgress::ended(const ImportBoard& board, const ImportResult& result) {
  const TerminalSize size = terminal_size(out_);
  const std::size_t width = size.columns > kSpareCells ? size.columns - kSpareCells : 1;
  std::string ended;
  for (const std::string& piece : ended_screen_lines(result, width)) ended += piece + "\n";
  write(erase_drawn(size.columns) + ended + draw(board, width, size.rows));
}

void TerminalProgress::refresh(const ImportBoard& board) {
  const TerminalSize size = terminal_size(out_);
  const std::size_t width = size.columns > kSpareCells ? size.columns - kSpareCells : 1;
  write(erase_drawn(size.columns) + draw(board, width, size.rows));
}

void TerminalProgress::close() { write(erase_drawn(terminal_size(out_).columns)); }

std::string TerminalProgress::erase_drawn(std::size_t columns) {
  if (drawn_.empty()) return "";
  // A terminal that re-wraps its lines when it narrows spreads each over several rows.
  std::size_t rows = 0;
  for (std::size_t cells : drawn_) rows += std::max<std::size_t>(1, (cells + columns - 1) / columns);
  drawn_.clear();
  return "\x1b[" + std::to_string(rows) + "A\r\x1b[J";
}

std::string TerminalProgress::draw(const ImportBoard& board, std::size_t width, std::size_t rows) {
  // The total line and at least one running line, within the screen's rows (one left for the cursor).
  const std::size_t room = rows > 3 ? rows - 2 : 1;
  std::string text;
  const auto add = [&](const std::string& line) {
    text += line + "\n";
    drawn_.push_back(display_width(line));
  };
  for (const RunningImport& import : board.running) {
    if (drawn_.size() + 1 == room && board.running.size() > room) {
      add(fit_width("… 另有 " + std::to_string(board.running.size() - drawn_.size()) + " 个导入进行中", width));
      break;
    }
    add(running_line(import, width));
  }
  add(fit_width(total_line(board), width));
  return text;
}

void TerminalProgress::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace rag::cli
