// Routing: which channel handles a paper (local, cloud OCR or none), decided from its probe.
#pragma once

#include "ingestion/parser/probe.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace rag {

struct RouteDecision {
  std::optional<std::string> backend;  //!< "pdfinspector", "ocr", or none when blocked
  std::string reason;                  //!< shown to users and in logs
  bool degraded = false;               //!< local although a signal asked for OCR (OCR not configured)
  bool blocked = false;                //!< no channel can handle the document

  bool local() const { return backend && *backend == "pdfinspector"; }
  boost::json::object to_json() const;
};

struct RouteThresholds {
  int md_min_chars = MD_MIN_CHARS;
  double table_heavy_ratio = TABLE_HEAVY_RATIO;
  double script_garbage_ratio = SCRIPT_GARBAGE_RATIO;
};

//! The channel for a probe; the first of five ordered rules that matches decides.
RouteDecision route(const ProbeReport& probe, bool ocr_configured, const RouteThresholds& thresholds = {});

}  // namespace rag
