// Renders a content list of any shape (fine blocks, per-page lists, one block per page) into one
// Markdown text per page, dropping noise blocks, the cleaner's line noise and blank texts.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rag {

struct PageText {
  std::int64_t page_idx = 0;  //!< page key: the blocks' page_idx, else their outer position
  std::string markdown;       //!< the page's block renderings joined by blank lines
};

//! The pages in ascending order of page key; throws std::runtime_error on a malformed block.
std::vector<PageText> render_pages(const boost::json::array& content_list);

//! Markdown of one block's text without its line noise: a heading for titles, pipe rows for
//! tables, else the trimmed text; empty when nothing but noise and white space is left.
std::string block_markdown(const boost::json::object& block);

}  // namespace rag
