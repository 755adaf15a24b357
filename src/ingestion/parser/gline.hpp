// Geometric lines: the positioned items of one column grouped into lines near one baseline,
// each with its text, weighted font size and bold flag.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rag {

using pdf_inspector::TextItem;

//! Items that sit near one baseline within one column (PDF coordinates, origin bottom-left).
struct GLine {
  std::vector<const TextItem*> items;  //!< members in the order they joined
  double x0 = 0, x1 = 0;               //!< left and right edge
  double y0 = 0, y1 = 0;               //!< bottom and top edge
  std::string text;
  double size = 0;  //!< weighted font size
  bool bold = false;

  //! Horizontal centre of each member.
  std::vector<double> xs() const;
};

//! How many member centres of `a` lie within `tolerance` of some member centre of `b`.
std::size_t aligned_columns(const GLine& a, const GLine& b, double tolerance);

//! The non-blank lines of one column, top to bottom.
std::vector<GLine> group_lines(const std::vector<const TextItem*>& column);

//! One vote: a font size (0 = missing) and its weight.
struct SizeVote {
  double size;
  std::size_t weight;
};

//! The size with the most weight, sizes rounded to one decimal; ties go to the earliest; 10.0 when empty.
double winning_size(const std::vector<SizeVote>& votes);

}  // namespace rag
