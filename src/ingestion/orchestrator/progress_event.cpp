#include "ingestion/orchestrator/progress_event.hpp"

#include "base/py_json.hpp"
#include "ingestion/types.hpp"

namespace rag {

namespace json = boost::json;

namespace {

const json::value* present(const json::object& record, std::string_view key) {
  const json::value* v = record.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::int64_t int_or_zero(const json::object& record, std::string_view key) {
  const json::value* v = present(record, key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

std::string text_or_empty(const json::object& record, std::string_view key) {
  const json::value* v = present(record, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

json::object build_progress_event(const std::string& paper_id, const json::object& record,
                                  const json::object* paper, double server_ts) {
  const std::string stage = present(record, "stage") ? text_or_empty(record, "stage") : "pending";
  json::object event;
  event["paper_id"] = paper_id;
  event["stage"] = stage;
  event["percent"] = present(record, "percent") ? int_or_zero(record, "percent") : start_percent(stage);
  event["step"] = int_or_zero(record, "step");
  event["total"] = int_or_zero(record, "total");
  event["event_seq"] = int_or_zero(record, "event_seq");
  event["batch_id"] = text_or_empty(record, "batch_id");
  event["server_ts"] = server_ts;
  event["server_iso"] = text_or_empty(record, "updated_at");
  if (const auto detail = text_or_empty(record, "stage_detail"); !detail.empty()) event["stage_detail"] = detail;
  if (present(record, "extracted_pages")) event["extracted_pages"] = int_or_zero(record, "extracted_pages");
  if (present(record, "total_pages")) event["total_pages"] = int_or_zero(record, "total_pages");
  if (const auto error = text_or_empty(record, "error_msg"); !error.empty()) event["error"] = error;
  if (const auto code = text_or_empty(record, "error_code"); !code.empty()) event["error_code"] = code;
  if (stage == "done") event["chunk_count"] = paper ? int_or_zero(*paper, "chunk_count") : 0;
  return event;
}

std::string progress_event_json(const json::object& event) {
  return pyjson::dumps(event, {.ensure_ascii = false});
}

}  // namespace rag
