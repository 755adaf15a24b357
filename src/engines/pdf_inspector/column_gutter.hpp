// Finds the gutter of a page set in two columns: a vertical strip near the middle that lines of
// prose stay clear of, with prose on both sides. Tables, which have gaps of their own, give no
// evidence: only lines long enough to be prose take part.
#pragma once

#include <optional>
#include <vector>

namespace rag::pdf_inspector {

//! The extent of a line of text on a page, in points, y downwards.
struct Span {
  double x0 = 0, x1 = 0;
  double y0 = 0, y1 = 0;
};

//! The x of the gutter between two columns of prose, or nothing when the page has one column.
std::optional<double> find_gutter(const std::vector<Span>& spans, double page_width);

}  // namespace rag::pdf_inspector
