// The deployment root that stored file paths are relative to, and the uploads directory.
// The root follows RAG_DATA_DIR (two levels above it) so that every start agrees on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rag::paths {

//! Two levels above RAG_DATA_DIR (made absolute, links resolved) when it is set and not
//! empty; else the current working directory. Computed afresh at every call.
std::filesystem::path deployment_root();

//! The deployment root of a data directory: two levels above it, made absolute, links resolved.
std::filesystem::path root_of_data_dir(const std::filesystem::path& data_dir);

//! data/uploads under the deployment root (not created here).
std::filesystem::path uploads_dir();

//! data/uploads under the given deployment root (not created here).
std::filesystem::path uploads_dir_under(const std::filesystem::path& root);

//! The file on disk of a stored path: an absolute path unchanged, a relative one joined to
//! the deployment root, normalised with links resolved. Existence is not checked.
std::filesystem::path resolve_fs(const std::string& file_path);

//! resolve_fs against the given deployment root.
std::filesystem::path resolve_under(const std::filesystem::path& root, const std::string& file_path);

//! The path of an existing file for a stored path, or nullopt (null/empty argument, or no
//! such file). A relative path is joined to the root without further normalisation.
std::optional<std::filesystem::path> paper_file_path(const std::optional<std::string>& file_path);

}  // namespace rag::paths
