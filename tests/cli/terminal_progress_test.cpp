#include "cli/terminal_progress.hpp"

#include "cli/terminal_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace rag::cli {
namespace {

//! What the view wrote into a file standing in for the terminal (its width from COLUMNS).
std::string written(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
  return text;
}

// After the terminal narrows, the lines drawn at the old width take more rows (a terminal
// re-wraps them): the redraw moves up over all of those rows, not one per line.
TEST(TerminalProgress, RedrawAfterNarrowingErasesTheRewrappedRows) {
  ImportBoard board;
  board.files = 2;
  for (const char* path : {"a/first.pdf", "b/second.pdf"}) {
    RunningImport import;
    import.path = path;
    board.running.push_back(import);
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TerminalProgress view(file);
  {
    test::ScopedEnv columns("COLUMNS", "50");
    view.refresh(board);
  }
  const std::string first = written(file);
  EXPECT_EQ(first.find("\x1b["), std::string::npos) << "nothing to erase yet";
  EXPECT_EQ(display_width(first.substr(0, first.find('\n'))), 49u);  // a running line fills the width
  {
    test::ScopedEnv columns("COLUMNS", "40");
    view.refresh(board);
  }
  // Two running lines of 49 cells take two rows each at 40 columns, the total line one or two.
  const std::string second = written(file).substr(first.size());
  EXPECT_TRUE(second.starts_with("\x1b[5A\r\x1b[J") || second.starts_with("\x1b[6A\r\x1b[J")) << second;
  std::size_t widest = 0;
  for (std::size_t start = second.find("\x1b[J") + 3, end; (end = second.find('\n', start)) != std::string::npos;
       start = end + 1)
    widest = std::max(widest, display_width(second.substr(start, end - start)));
  EXPECT_EQ(widest, 39u);
  std::fclose(file);
}

}  // namespace
}  // namespace rag::cli
