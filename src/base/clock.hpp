// UTC ISO 8601 times as the service stores them: six fraction digits, none at an exact second.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rag::clock {

using TimePoint = std::chrono::system_clock::time_point;

//! Current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (fraction left out at an exact second).
std::string utc_now_iso();

//! Formats a time point in the form of utc_now_iso.
std::string to_iso(TimePoint tp);

//! Seconds since 1970-01-01 UTC of an ISO 8601 text (Python's datetime.fromisoformat, "Z" = "+00:00");
//! naive times count as UTC; nullopt when the text cannot be read.
std::optional<double> parse_iso_seconds(std::string_view text);

//! Wall-clock seconds since 1970-01-01 UTC, with fraction.
double unix_seconds();

//! Monotonic seconds, for intervals.
double monotonic_seconds();

}  // namespace rag::clock
