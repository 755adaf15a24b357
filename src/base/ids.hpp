// Identifiers: random version-4 UUIDs and the 16-character ids derived from them.
#pragma once

#include <string>

namespace rag::ids {

//! 32 lowercase hexadecimal characters of a random version-4 UUID (no hyphens).
std::string uuid4_hex();

//! First 16 characters of uuid4_hex(): the form of paper_id and task_id.
std::string new_id16();

}  // namespace rag::ids
