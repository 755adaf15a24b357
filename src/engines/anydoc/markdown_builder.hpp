// Accumulates Markdown blocks (headings, paragraphs, list items, pipe tables) in document order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

using TableRows = std::vector<std::vector<std::string>>;

class MarkdownBuilder {
 public:
  explicit MarkdownBuilder(ConversionBudget& budget) : budget_(budget) {}

  //! "#"-heading of level 1..6; blank text is dropped.
  void heading(int level, std::string_view text);
  //! A paragraph; blank text is dropped.
  void paragraph(std::string_view text);
  //! One list item; consecutive items form one list. level counts from 0.
  void list_item(std::string_view text, int level, bool ordered);
  //! A pipe table whose first row is the header; empty trailing columns and empty rows are dropped.
  void table(TableRows rows);
  //! The Markdown so far, ending in one newline (empty when nothing was added).
  std::string finish() const;

 private:
  void add_block(std::string_view block, bool is_list_item);

  ConversionBudget& budget_;
  std::string out_;
  bool last_was_list_item_ = false;
};

//! Text of a table cell: trimmed, pipes escaped, line breaks as <br>.
std::string table_cell_text(std::string_view text);

}  // namespace rag::anydoc

namespace rag::anydoc {

//! Heading text of a slide: "Slide N", followed by ": title" when the slide has a title.
std::string slide_heading(std::size_t number, std::string_view title);

}  // namespace rag::anydoc
