// The column split of a page: where a page of positioned items is cut into a left and a right
// column, if anywhere.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <vector>

namespace rag {

//! The items of a page split into one or two columns (left first); items keep their order.
std::vector<std::vector<const pdf_inspector::TextItem*>> split_columns(
    const std::vector<const pdf_inspector::TextItem*>& items, double page_width);

}  // namespace rag
