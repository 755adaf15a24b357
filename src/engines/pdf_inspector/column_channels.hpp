// Cuts cells at the boundaries of table columns set too close for a wide gap, as word processors
// do with a right-aligned column beside a left-aligned one: a channel of white space at least an
// inner gap wide that runs down three rows or more, each with text on both sides of it. Prose
// seldom has such a channel; a table whose columns abut has one at every boundary.
#pragma once

#include "engines/pdf_inspector/page_cells.hpp"

namespace rag::pdf_inspector {

//! The page's cells with those crossed by a channel cut there; each piece keeps its origin.
PageCells split_at_channels(const PageCells& page);

}  // namespace rag::pdf_inspector
