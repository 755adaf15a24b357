// The files of a vector store directory beside the row store and the matrix: the directories
// beside it that a replacement goes through, and the side file of a compaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace rag::store_directory {

constexpr const char* kCompactSuffix = ".compact";
// While a built store replaces the one in place, the old directory is renamed with this suffix.
constexpr const char* kRetiredSuffix = ".retired";
constexpr const char* kBuiltSuffix = ".reembed";

std::optional<std::uint64_t> file_size_if_any(const std::filesystem::path& path);

//! The directory beside `dir` whose name is dir's followed by suffix.
std::filesystem::path sibling(const std::filesystem::path& dir, const char* suffix);

//! A replacement of the store directory cut off by a crash: once the old directory was retired
//! the built one is complete, so it goes in place; the retired one is removed.
void finish_interrupted_replacement(const std::filesystem::path& dir);

}  // namespace rag::store_directory
