/*
 * Folds the service's progress events into one import's state and adds ended files to the run's
 * totals. An event replaces stage, percent and detail, while a page count it lacks keeps its
 * former value. Each ended file raises one outcome counter, and only imported files add pages,
 * from which the rate is worked out.
 */
#include "cli/import_board.hpp"

#include "base/json_members.hpp"

#include <algorithm>

namespace rag::cli {

namespace {

// Gives nullopt for a missing or non-integer member, so that take_event can tell "not reported"
// from a reported 0.
std::optional<std::int64_t> optional_int(const boost::json::object& event, std::string_view key) {
  const boost::json::value* value = event.if_contains(key);
  return value && value->is_int64() ? std::optional<std::int64_t>(value->as_int64()) : std::nullopt;
}

}  // namespace

bool RunningImport::take_event(const boost::json::object& event) {
  const std::string next = string_member(event, "stage");
  const bool moved = next != stage;
  stage = next;
  // Clamped as a 64-bit value before the narrowing to int: 250 becomes 100 and -3 becomes 0.
  // running_line relies on this range for its bar.
  percent = static_cast<int>(std::clamp<std::int64_t>(int64_member(event, "percent"), 0, 100));
  detail = string_member(event, "stage_detail");
  // Page counts stay on the service's record once reported, so an event without them keeps none new.
  if (auto extracted = optional_int(event, "extracted_pages")) extracted_pages = extracted;
  if (auto total = optional_int(event, "total_pages")) total_pages = total;
  return moved;
}

double ImportBoard::elapsed_seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }

double ImportBoard::pages_per_second() const {
  const double seconds = elapsed_seconds();
  return seconds > 0 ? static_cast<double>(pages) / seconds : 0.0;
}

void ImportBoard::count(const ImportResult& result) {
  switch (result.outcome) {
    case ImportOutcome::kImported:
      ++imported;
      pages += result.pages.value_or(0);
      break;
    case ImportOutcome::kSkipped:
      ++skipped;
      break;
    case ImportOutcome::kFailed:
      ++failed;
      break;
  }
}

}  // namespace rag::cli
