// Copying a file, or its first bytes, so that the copy is on stable storage when the call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace rag {

//! Copies `from` to `to` (created, or emptied when it exists): its first `bytes` bytes when given,
//! else all of it; syncs the copy. Throws std::system_error, also when `from` holds fewer bytes.
void copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::optional<std::uint64_t> bytes = std::nullopt);

}  // namespace rag
