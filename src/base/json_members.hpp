// Members of JSON records (database rows, service answers) read leniently: a member that is
// missing or of another type reads as empty.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace rag {

//! The member's text when it is a string, else "".
inline std::string string_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

//! The member's value when it is an integer, else 0.
inline std::int64_t int64_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_int64() ? value->as_int64() : 0;
}

}  // namespace rag
