/*
 * Turns document pieces into Markdown text held in one growing string. The public methods clean
 * their input, drop it when blank and hand a finished block to add_block, which picks the
 * separator and charges the budget. Calls must therefore come in document order, and finish can be
 * read at the end.
 */
#include "engines/anydoc/markdown_builder.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace rag::anydoc {

void MarkdownBuilder::add_block(std::string_view block, bool is_list_item) {
  // Two list items in a row are joined by one newline so they stay one list; other neighbours get
  // a blank line.
  if (!out_.empty()) out_ += (is_list_item && last_was_list_item_) ? "\n" : "\n\n";
  // Charged before appending, so a block over the limit throws without growing the text; the 2
  // covers the longest separator.
  budget_.charge_output(block.size() + 2);
  out_ += block;
  last_was_list_item_ = is_list_item;
}

void MarkdownBuilder::heading(int level, std::string_view text) {
  std::string trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  // A Markdown heading ends with its line, so inner line breaks become spaces.
  std::replace(trimmed.begin(), trimmed.end(), '\n', ' ');
  add_block(std::string(std::clamp(level, 1, 6), '#') + " " + trimmed, false);
}

void MarkdownBuilder::paragraph(std::string_view text) {
  std::string trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  add_block(trimmed, false);
}

void MarkdownBuilder::list_item(std::string_view text, int level, bool ordered) {
  std::string trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  std::replace(trimmed.begin(), trimmed.end(), '\n', ' ');
  add_block(std::string(2 * std::clamp(level, 0, 8), ' ') + (ordered ? "1. " : "- ") + trimmed, true);
}

void MarkdownBuilder::table(TableRows rows) {
  // Blank rows go first, so the header is the first row that has text.
  std::erase_if(rows, [](const std::vector<std::string>& row) {
    return std::all_of(row.begin(), row.end(), [](const std::string& c) { return utf8::trim(c).empty(); });
  });
  std::size_t width = 0;
  for (const auto& row : rows) {
    // Scans from the right and stops at the known width: rows {a, "", ""} and {"", b, ""} give
    // width 2.
    for (std::size_t col = row.size(); col > width; --col) {
      if (!utf8::trim(row[col - 1]).empty()) {
        width = col;
        break;
      }
    }
  }
  // Also guards rows[0] below, since zero width means no row was left.
  if (width == 0) return;
  std::string block;
  auto add_row = [&](const std::vector<std::string>* row) {
    block += "|";
    for (std::size_t col = 0; col < width; ++col) {
      std::string cell = (row && col < row->size()) ? table_cell_text((*row)[col]) : "---";
      block += " " + cell + " |";
    }
    block += "\n";
  };
  add_row(&rows[0]);
  add_row(nullptr);
  for (std::size_t r = 1; r < rows.size(); ++r) add_row(&rows[r]);
  block.pop_back();
  add_block(block, false);
}

std::string MarkdownBuilder::finish() const { return out_.empty() ? out_ : out_ + "\n"; }

std::string table_cell_text(std::string_view text) {
  std::string trimmed = utf8::trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      // Skips the second half of a CR LF pair, so "a\r\nb" gives one <br>, not two.
      if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace rag::anydoc

namespace rag::anydoc {

std::string slide_heading(std::size_t number, std::string_view title) {
  std::string trimmed = utf8::trim(title);
  std::string out = "Slide " + std::to_string(number);
  return trimmed.empty() ? out : out + ": " + trimmed;
}

}  // namespace rag::anydoc
