/*
 * Turns a stored progress record into the event a client receives, then into one line of text.
 * Identity and counters are copied in every event, while details, page counts and errors are added
 * only when the record has them.
 */
#include "ingestion/orchestrator/progress_event.hpp"

#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "ingestion/types.hpp"

namespace rag {

namespace json = boost::json;

namespace {

const json::value* present(const json::object& record, std::string_view key) {
  // A JSON null counts as missing, so a field stored without a value takes the same path as one
  // that is not there.
  const json::value* v = record.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

json::object build_progress_event(const std::string& paper_id, const json::object& record, const json::object* paper,
                                  double server_ts) {
  const std::string stage = present(record, "stage") ? string_member(record, "stage") : "pending";
  json::object event;
  event["paper_id"] = paper_id;
  event["stage"] = stage;
  // A stored 0 counts as present and is sent as 0; the start of the stage is used only when no
  // percent is stored.
  event["percent"] = present(record, "percent") ? int64_member(record, "percent") : start_percent(stage);
  event["step"] = int64_member(record, "step");
  event["total"] = int64_member(record, "total");
  event["event_seq"] = int64_member(record, "event_seq");
  event["batch_id"] = string_member(record, "batch_id");
  event["server_ts"] = server_ts;
  event["server_iso"] = string_member(record, "updated_at");
  if (const auto detail = string_member(record, "stage_detail"); !detail.empty()) event["stage_detail"] = detail;
  // Presence is tested, not the value, so 0 extracted pages still reaches the client.
  if (present(record, "extracted_pages")) event["extracted_pages"] = int64_member(record, "extracted_pages");
  if (present(record, "total_pages")) event["total_pages"] = int64_member(record, "total_pages");
  if (const auto error = string_member(record, "error_msg"); !error.empty()) event["error"] = error;
  if (const auto code = string_member(record, "error_code"); !code.empty()) event["error_code"] = code;
  if (stage == "done") event["chunk_count"] = paper ? int64_member(*paper, "chunk_count") : 0;
  return event;
}

std::string progress_event_json(const json::object& event) { return pyjson::dumps(event, {.ensure_ascii = false}); }

}  // namespace rag
