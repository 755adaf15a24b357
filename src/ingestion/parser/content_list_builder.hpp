// Turns positioned items into content blocks: paragraphs, headings with a level, captions and
// tables, in reading order per page (left column before right), running headers and page
// numbers dropped, boxes normalised to thousandths of the page with a top-left origin.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"
#include "pipeline_types/content_block.hpp"

#include <map>
#include <utility>
#include <vector>

namespace rag {

inline constexpr double BODY_SIZE_RATIO = 1.16;
inline constexpr double HEADING_H1_RATIO = 1.5;
inline constexpr double LINE_Y_TOL = 0.45;
inline constexpr double PARA_GAP = 1.7;
inline constexpr double SPACE_GAP = 0.3;
inline constexpr double EDGE_BAND = 0.07;
inline constexpr std::size_t TABLE_MIN_ITEMS = 3;
inline constexpr double TABLE_X_TOL = 0.012;
inline constexpr std::size_t TABLE_MIN_ALIGNED = 2;  //!< aligned columns that chain two table rows
inline constexpr std::size_t HEADING_MAX_CHARS = 90;
inline constexpr std::size_t CAPTION_MAX_CHARS = 120;

//! Page number (1-based) -> (width, height) in PDF points.
using PageDims = std::map<int, std::pair<double, double>>;

//! The content blocks of the items. A page missing from page_dims, or of zero width or height
//! there, is measured as 612 x 792 points.
ContentList build_content_list(const std::vector<pdf_inspector::TextItem>& items, const PageDims& page_dims);

}  // namespace rag
