// The deployment root that stored file paths are relative to, and the uploads directory under it.
// The service computes it once at start-up and hands it to every component that reads or writes
// a stored file path, so that every component of one start agrees on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rag {

struct DeploymentPaths {
  std::filesystem::path root;

  //! The deployment of a data directory: two levels above it, made absolute, links resolved.
  static DeploymentPaths of_data_dir(const std::filesystem::path& data_dir);

  //! data/uploads under the root (not created here).
  std::filesystem::path uploads_dir() const;

  //! The file on disk of a stored path: an absolute path unchanged, a relative one joined to
  //! the root, normalised with links resolved. Existence is not checked.
  std::filesystem::path resolve(const std::string& file_path) const;

  //! The path of an existing file for a stored path, or nullopt (null/empty argument, or no
  //! such file). A relative path is joined to the root without further normalisation.
  std::optional<std::filesystem::path> existing_file(const std::optional<std::string>& file_path) const;
};

}  // namespace rag
