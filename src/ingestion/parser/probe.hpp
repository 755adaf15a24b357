// The probe report: the signals of one full local extraction that routing decides from.
#pragma once

#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace rag {

//! Highest share of unexpected characters that still counts as readable text.
inline constexpr double SCRIPT_GARBAGE_RATIO = 0.1;
//! Markdown shorter than this many characters is too thin to trust.
inline constexpr int MD_MIN_CHARS = 500;
//! A table-page share at or above this makes the document table heavy.
inline constexpr double TABLE_HEAVY_RATIO = 0.3;

struct ProbeReport {
  std::string pdf_type = "text_based";
  bool has_encoding_issues = false;
  std::vector<int> pages_needing_ocr;  //!< as the engine numbers them
  int md_len = 0;                      //!< Markdown length in code points
  double script_bad_ratio = 0.0;
  double table_page_ratio = 0.0;
  int image_count = 0;

  boost::json::object to_json() const;
};

//! Share of code points outside the characters normal Chinese and Western paper text uses.
double script_bad_ratio(std::string_view markdown);

//! The probe of an engine result and, when given, its positioned items.
ProbeReport probe_from_result(const pdf_inspector::PdfResult& result,
                              const std::vector<pdf_inspector::TextItem>* items = nullptr);

}  // namespace rag
