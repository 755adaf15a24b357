/*
 * Turns stored spreadsheet values into the text of a table cell. A caller first asks whether the
 * cell's format shows dates, then has the value written as a date or as a plain number; a serial
 * outside the date range falls back to the number form. Cell references are split into zero-based
 * columns and rows, and packed RK values are expanded to doubles. The functions share no state.
 */
#include "engines/anydoc/cell_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rag::anydoc {

std::string number_text(double value) {
  if (!std::isfinite(value)) return "#NUM!";
  // Whole numbers below 1e15 are exact in a double and print in full; larger ones take the
  // shortest form, so 1e20 becomes "1e+20".
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string number_text(std::string_view value) {
  double parsed = 0;
  auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // The whole text must parse: "12 kg" stops at the space and comes back as it was.
  if (result.ec != std::errc() || result.ptr != value.data() + value.size()) return std::string(value);
  return number_text(parsed);
}

bool is_date_format(int builtin_id, std::string_view code) {
  if ((builtin_id >= 14 && builtin_id <= 22) || (builtin_id >= 45 && builtin_id <= 47)) return true;
  if ((builtin_id >= 27 && builtin_id <= 36) || (builtin_id >= 50 && builtin_id <= 58)) return true;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The next character is a literal, a width or a fill, so the d in "\d" does not make a date.
      ++i;
    } else if (c == '[') {
      std::size_t close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inner = code.substr(i + 1, close - i - 1);
      // Elapsed times such as [h]:mm count as dates; other brackets, such as [Red], are skipped so
      // that their letters are not taken for date parts.
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 's')) return true;
      i = close;
    } else if (c == ';') {
      // Only the first section, the one before the semicolon, decides.
      return false;
    } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string date_serial_text(double serial) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return number_text(serial);
  double whole = std::floor(serial);
  auto seconds = static_cast<long>(std::llround((serial - whole) * 86400.0));
  long day = static_cast<long>(whole);
  // Rounding can reach a full day: 1.999999 gives 86400 seconds and becomes day 2 at midnight.
  if (seconds >= 86400) {
    ++day;
    seconds -= 86400;
  }
  // Serial 60 is the 1900-02-29 that the format pretends existed; later serials are one day ahead.
  if (day > 60) --day;
  // Serial 1 is 1900-01-01; civil date from days since 1970-01-01 (Hinnant's algorithm).
  long z = day - 25568 + 719468;
  // Years run from March here, so a leap day falls last. Serial 45292 gives z = 739191, era 5, doe
  // 8706, yoe 23, doy 306 and mp 10: day 1 of month 1, with the year raised from 2023 to 2024, so
  // 2024-01-01.
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[128];
  if (seconds == 0) {
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", y, m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", y, m, d, seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  }
  return buf;
}

std::optional<std::uint32_t> column_of_reference(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size() && i < 4; ++i) {
    char c = reference[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    // Letters are digits from 1 to 26: "AB" is 1 * 26 + 2 = 28, returned as 27. Reading at most
    // four keeps the result within 32 bits.
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(column - 1);
}

std::optional<std::uint32_t> row_of_reference(std::string_view reference) {
  std::size_t i = 0;
  while (i < reference.size() && !(reference[i] >= '0' && reference[i] <= '9')) ++i;
  std::uint32_t row = 0;
  auto result = std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  // Row 0 and numbers too large for 32 bits are refused as well, which keeps the subtraction below
  // from wrapping.
  if (result.ec != std::errc() || row == 0) return std::nullopt;
  return row - 1;
}

}  // namespace rag::anydoc

namespace rag::anydoc {

double rk_number(std::uint32_t rk) {
  double value;
  // Bit 1 selects a signed 30-bit integer, otherwise the upper 30 bits of a double; bit 0 divides
  // by 100. 49383 is (12345 << 2) | 3, so 123.45.
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) ? value / 100 : value;
}

}  // namespace rag::anydoc
