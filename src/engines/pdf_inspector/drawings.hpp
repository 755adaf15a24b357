// Where the drawings of a page are (plots, diagrams): areas crowded with the marks that only
// drawings make, curves, slanted lines and short ticks. Tables are drawn with rules alone.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

#include <vector>

namespace rag::pdf_inspector {

//! The bounding boxes of the page's drawings, from its marks.
std::vector<Box> drawing_areas(const std::vector<Box>& marks);

}  // namespace rag::pdf_inspector
