// File names as the library keeps them: the name a client gave, cleaned, and the name of its
// stored copy in the uploads directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rag::api {

//! The longest file name the file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

//! The last component of a client's file name; both "/" and "\" end a component.
std::string_view last_component(std::string_view name);

//! name as valid UTF-8 (a byte that is not UTF-8 becomes U+FFFD) without control characters
//! (NUL, CR, LF and the rest of categories Cc), as a name is stored and shown.
std::string clean_file_name(std::string_view name);

//! A new stored name: twelve hexadecimal characters, "_" and the cleaned last component of
//! name, so that no name can place a file outside the uploads directory. A name longer than
//! kMaxFileNameBytes is shortened at a code point boundary, keeping its extension.
std::string stored_file_name(std::string_view name);

}  // namespace rag::api
