// The live display of ragctl import on a terminal: one line per running import and a total line,
// redrawn in place; a line per ended file, whole, scrolls above them. Each live line is cut to
// the terminal's width (one cell spare), so nothing wraps; after the terminal narrows, the lines
// it re-wrapped are erased by the rows they now take.
#pragma once

#include "cli/import_view.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace rag::cli {

struct TerminalSize {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

//! The size of the terminal behind the stream (COLUMNS, then 80 x 24, when it tells none).
TerminalSize terminal_size(std::FILE* stream);

//! Whether the stream is a terminal that can redraw lines (not TERM=dumb).
bool is_live_terminal(std::FILE* stream);

class TerminalProgress : public ImportView {
 public:
  explicit TerminalProgress(std::FILE* out) : out_(out) {}

  void started(const ImportBoard&, const RunningImport&) override {}
  void stage_changed(const ImportBoard&, const RunningImport&) override {}
  void ended(const ImportBoard& board, const ImportResult& result) override;
  void refresh(const ImportBoard& board) override;
  void close() override;

 private:
  //! Text that moves the cursor back over the drawn lines, as they lie at `columns`, and erases them.
  std::string erase_drawn(std::size_t columns);
  //! The running lines and the total line for the board, one per terminal row at most.
  std::string draw(const ImportBoard& board, std::size_t width, std::size_t rows);
  void write(const std::string& text);

  std::FILE* out_;
  std::vector<std::size_t> drawn_;  // cells of each line of the live display on the screen, the cursor below them
};

}  // namespace rag::cli
