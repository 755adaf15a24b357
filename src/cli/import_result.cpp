/*
 * Renders an ended import as one JSON object with the same eight keys whatever the outcome,
 * writing null for an absent optional or an empty message.
 */
#include "cli/import_result.hpp"

#include "base/py_json.hpp"

#include <boost/json.hpp>

#include <cmath>

namespace rag::cli {

namespace json = boost::json;

namespace {

template <class T>
json::value or_null(const std::optional<T>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

}  // namespace

// kFailed leaves the switch for the shared return at the end, so the function has a result on
// every path.
std::string_view outcome_name(ImportOutcome outcome) {
  switch (outcome) {
    case ImportOutcome::kImported:
      return "imported";
    case ImportOutcome::kSkipped:
      return "skipped";
    case ImportOutcome::kFailed:
      break;
  }
  return "failed";
}

std::string result_json_line(const ImportResult& result) {
  // The seconds are rounded to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  const json::object line{{"path", result.path},
                          {"paper_id", or_null(result.paper_id)},
                          {"outcome", outcome_name(result.outcome)},
                          {"pages", or_null(result.pages)},
                          {"chunks", or_null(result.chunks)},
                          {"seconds", std::round(result.seconds * 1000) / 1000},
                          {"error_code", or_null(result.error_code)},
                          {"message", result.message.empty() ? json::value(nullptr) : json::value(result.message)}};
  return pyjson::dumps(line, {.ensure_ascii = false});
}

}  // namespace rag::cli
