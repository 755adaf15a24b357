// Conversion of legacy code pages (Windows code pages, GB18030) to UTF-8 through iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rag::anydoc {

//! The bytes decoded from charset (an iconv name); nullopt when they are not valid in it.
std::optional<std::string> decode_strict(std::string_view bytes, const char* charset);
//! The bytes decoded from a Windows code page number; invalid sequences become U+FFFD.
std::string decode_code_page(std::string_view bytes, int code_page);
//! The code page of a font character set (RTF \fcharset, BIFF font charset); 0 when unknown.
int code_page_of_charset(int charset);

}  // namespace rag::anydoc
