// The cells of one spreadsheet, collected sparsely and rendered under a heading with the sheet name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {

class SheetGrid {
 public:
  explicit SheetGrid(ConversionBudget& budget) : budget_(budget) {}

  //! Sets the text of one cell (zero-based); blank text is ignored.
  void set(std::uint32_t row, std::uint32_t column, std::string text);
  //! The non-empty rows from the first to the last used column.
  TableRows rows() const;
  //! Appends "## name" and the rows as one pipe table.
  void render(MarkdownBuilder& out, std::string_view name) const;

 private:
  ConversionBudget& budget_;
  std::map<std::uint32_t, std::map<std::uint32_t, std::string>> rows_;
};

}  // namespace rag::anydoc
