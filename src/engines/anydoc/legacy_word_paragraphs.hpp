// Paragraph properties of legacy Word documents (.doc) that shape the Markdown: which paragraph
// marks end a table row, which paragraphs carry a built-in heading style, and which are list
// items. Paragraphs are named by the byte offset in the WordDocument stream where they end.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "engines/anydoc/byte_view.hpp"
#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

struct ListItem {
  int level = 0;  //!< from 0
  bool ordered = false;
};

struct ParagraphMarks {
  std::unordered_set<std::uint32_t> row_ends;             //!< paragraphs that end a table row
  std::unordered_map<std::uint32_t, int> heading_levels;  //!< paragraphs in "Heading 1".."Heading 9"
  std::unordered_map<std::uint32_t, ListItem> list_items;
};

//! Reads the paragraph property pages (PlcBtePapx, pair 13 of the file information block's
//! offset/size pairs at fc_lcb), the style sheet (pair 1) and the list definitions (pairs 73
//! and 74). Throws damaged on a broken structure.
ParagraphMarks read_paragraph_marks(const ByteView& word, const ByteView& table, std::size_t fc_lcb,
                                    ConversionBudget& budget);

}  // namespace rag::anydoc
