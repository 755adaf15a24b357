// How spreadsheet values become text: numbers, date serials under date formats, cell references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rag::anydoc {

//! A number as a spreadsheet shows it in general format: integers without a fraction, others shortest.
std::string number_text(double value);
//! The same for a number held as text ("3.0E2"); text that is not a number comes back unchanged.
std::string number_text(std::string_view value);

//! True when a number format (built-in id or format code) displays dates or times.
bool is_date_format(int builtin_id, std::string_view format_code);

//! Days between the 1904 and the 1900 date systems: added to a 1904-system serial.
constexpr int kDate1904Offset = 1462;

//! A 1900-system date serial as "YYYY-MM-DD", with " HH:MM:SS" when it has a time of day.
std::string date_serial_text(double serial);

//! Zero-based column of a cell reference such as "AB12"; nullopt when it has no letters.
std::optional<std::uint32_t> column_of_reference(std::string_view reference);
//! Zero-based row of a cell reference such as "AB12"; nullopt when it has no digits.
std::optional<std::uint32_t> row_of_reference(std::string_view reference);

}  // namespace rag::anydoc

namespace rag::anydoc {

//! The number packed in an RK value of binary workbooks (integer or truncated double, optionally /100).
double rk_number(std::uint32_t rk);

}  // namespace rag::anydoc
