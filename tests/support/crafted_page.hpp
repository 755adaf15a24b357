// A crafted page for tests of parsing cost: one page of many lines, one positioned item each,
// 12 points apart on a page tall enough to hold them all.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <cstddef>
#include <vector>

namespace rag::test {

//! Height in points of the page that holds `lines` lines.
double tall_page_height(std::size_t lines);

//! The items of page 1, top line first: "line 0", "line 1", ... in Helvetica 10.
std::vector<pdf_inspector::TextItem> tall_page_items(std::size_t lines);

}  // namespace rag::test
