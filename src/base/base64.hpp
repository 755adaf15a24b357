// Standard Base64 (RFC 4648 alphabet, "=" padding) for request bodies and data URLs.
#pragma once

#include <string>
#include <string_view>

namespace rag::base64 {

//! Encodes bytes as padded Base64 text.
std::string encode(std::string_view bytes);

//! Decodes padded Base64 text (white space ignored); throws std::invalid_argument on bad input.
std::string decode(std::string_view text);

}  // namespace rag::base64
