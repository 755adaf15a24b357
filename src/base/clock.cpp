/*
 * Converts between time points and ISO 8601 text, and reads the wall and steady clocks. Parsing
 * walks the text from left to right, with date, time, seconds, fraction and offset each checked
 * before the next, and yields nullopt at the first mismatch.
 */
#include "base/clock.hpp"

#include <cstdio>
#include <ctime>

namespace rag::clock {

std::string to_iso(TimePoint tp) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, which prints as 23:59:59.999999 on the
  // day before.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  }
  return buf;
}

std::string utc_now_iso() { return to_iso(std::chrono::system_clock::now()); }

std::optional<double> parse_iso_seconds(std::string_view text) {
  std::string s(text);
  // Rewritten so that the offset code below has one form to read.
  if (!s.empty() && s.back() == 'Z') s = s.substr(0, s.size() - 1) + "+00:00";
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test comes first because it makes s[4] and s[7] valid to read.
  if (s.size() < 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 || s[4] != '-' || s[7] != '-')
    return std::nullopt;
  std::size_t i = 10;
  double frac = 0;
  int offset_minutes = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
    ++i;
    int consumed = 0;
    // Exactly five characters must be consumed, which refuses one-digit fields such as "9:05".
    if (std::sscanf(s.c_str() + i, "%2d:%2d%n", &h, &mi, &consumed) != 2 || consumed != 5) return std::nullopt;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (std::sscanf(s.c_str() + i + 1, "%2d%n", &sec, &consumed) != 1 || consumed != 2) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t j = i + 1;
        double scale = 0.1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          // Each digit has a tenth of the previous weight: ".25" adds 0.2 and 0.05.
          frac += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        // A separator without digits after it is refused.
        if (j == i + 1) return std::nullopt;
        i = j;
      }
    }
    if (i < s.size()) {
      const char sign = s[i];
      if (sign != '+' && sign != '-') return std::nullopt;
      int oh = 0, om = 0;
      // The offset must also end the text. "+05:30" gives 330 minutes, "-05:30" gives -330.
      if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &consumed) != 2 || i + 1 + consumed != s.size())
        return std::nullopt;
      offset_minutes = (sign == '+' ? 1 : -1) * (oh * 60 + om);
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const std::time_t t = timegm(&tm);
  // The fields were read as if they were UTC, so the offset is subtracted: 12:00+02:00 is 10:00
  // UTC.
  return static_cast<double>(t) + frac - offset_minutes * 60.0;
}

double unix_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace rag::clock
