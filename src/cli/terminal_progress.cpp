#include "cli/terminal_progress.hpp"

#include "cli/import_texts.hpp"
#include "cli/terminal_text.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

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
  write(erase_drawn() + ended_screen_line(result, width) + "\n" + draw(board, width, size.rows));
}

void TerminalProgress::refresh(const ImportBoard& board) {
  const TerminalSize size = terminal_size(out_);
  const std::size_t width = size.columns > kSpareCells ? size.columns - kSpareCells : 1;
  write(erase_drawn() + draw(board, width, size.rows));
}

void TerminalProgress::close() { write(erase_drawn()); }

std::string TerminalProgress::erase_drawn() {
  if (drawn_ == 0) return "";
  std::string text = "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
  drawn_ = 0;
  return text;
}

std::string TerminalProgress::draw(const ImportBoard& board, std::size_t width, std::size_t rows) {
  // The total line and at least one running line, within the screen's rows (one left for the cursor).
  const std::size_t room = rows > 3 ? rows - 2 : 1;
  std::string text;
  std::size_t shown = 0;
  for (const RunningImport& import : board.running) {
    if (shown + 1 == room && board.running.size() > room) {
      text += fit_width("… 另有 " + std::to_string(board.running.size() - shown) + " 个导入进行中", width) + "\n";
      ++shown;
      break;
    }
    text += running_line(import, width) + "\n";
    ++shown;
  }
  text += fit_width(total_line(board), width) + "\n";
  drawn_ = shown + 1;
  return text;
}

void TerminalProgress::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace rag::cli
