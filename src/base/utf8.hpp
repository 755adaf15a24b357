// UTF-8 helpers: code-point decoding, lengths and cuts in code points, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rag::utf8 {

//! Decodes UTF-8; an invalid byte decodes as U+FFFD and decoding goes on with the next byte.
std::u32string decode(std::string_view text);

//! Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t cp);

//! Encodes code points as UTF-8.
std::string encode(std::u32string_view cps);

//! Number of code points.
std::size_t length(std::string_view text);

//! Code points [start, end) of text, clamped to its length (end npos = to the end).
std::string slice(std::string_view text, std::size_t start, std::size_t end = std::string::npos);

//! The last count code points of text (fewer when it has fewer), decoded as decode(text) would
//! decode them; reads only the end of the text.
std::u32string decode_last(std::string_view text, std::size_t count);

//! Byte offset of code point index cp_index (clamped to the size).
std::size_t byte_offset(std::string_view text, std::size_t cp_index);

//! True for every character that Python's str.isspace() accepts.
bool is_space(char32_t cp);

//! Removes leading and trailing Unicode white space.
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);

//! True when text is valid UTF-8.
bool is_valid(std::string_view text);

//! Decodes the code point at text[i] and moves i past it; an invalid sequence decodes as
//! U+FFFD and moves i by one byte only.
char32_t decode_next(std::string_view text, std::size_t& i);

//! The longest prefix of text that ends on a code point boundary and holds at most max_bytes.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

}  // namespace rag::utf8
