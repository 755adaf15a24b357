// Builds and unpacks small zip packages in tests (documents zipped from their parts).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rag::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

//! The bytes of a zip archive holding these (name, content) entries, deflated.
std::string zip_bytes(const ZipEntries& entries);
//! Every entry of a zip archive up to max_entry_bytes long, in archive order; throws when not a zip.
ZipEntries zip_entries(const std::string& bytes, std::size_t max_entry_bytes = 16u << 20);

}  // namespace rag::test
