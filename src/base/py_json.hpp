// JSON text and numbers written exactly as the service's peers and stored files expect:
// ", " and ": " separators, \u escapes in lowercase hex, floats in shortest round-trip form
// with ".0" for integral values, and rounding half to even.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace rag::pyjson {

struct DumpOptions {
  bool ensure_ascii = true;  //!< non-ASCII written as \uXXXX escapes
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool allow_nan = true;  //!< false: NaN and infinities, which JSON cannot hold, as null
};

//! Writes a JSON value in the service's canonical form.
std::string dumps(const boost::json::value& value, const DumpOptions& options = {});

//! Writes a JSON string literal (with quotes); bytes that are not UTF-8 are written as U+FFFD.
void append_string(std::string& out, std::string_view text, bool ensure_ascii);

//! Shortest round-trip decimal form of a double: 12.0, 0.1, 1e-05, 1e+16, NaN, Infinity.
std::string float_repr(double value);

//! Rounds to ndigits decimal places, ties to even on the exact binary value.
double round_half_even(double value, int ndigits);

//! Parses JSON text; throws boost::system::system_error on malformed input.
boost::json::value loads(std::string_view text);

}  // namespace rag::pyjson
