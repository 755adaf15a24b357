// Rule-based cleaning of a parsed paper's Markdown: the fixed rule set and nine passes that strip
// extraction noise, merge pseudo-tables, join OCR-spaced Chinese and even out headings.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace rag {

//! The result of one cleaning.
struct CleaningResult {
  std::string markdown;       //!< the cleaned text
  boost::json::object stats;  //!< original_length, cleaned_length, reduction_ratio, elapsed_ms
  boost::json::array logs;    //!< {"level": "info", "message": "<pass> <count> 处"} per pass that changed something
};

//! Cleans a paper's Markdown. The parse metadata is accepted and not used. Pure; thread-safe.
CleaningResult clean_mineru_output(std::string_view markdown, const boost::json::object* metadata = nullptr);

}  // namespace rag
