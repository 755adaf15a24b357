// The manifest of a library backup: what was copied (each file's path, size and SHA-256), the
// embedding model and length of its vectors, the service version and the time. It is written
// last and synced, so a backup without one is known to be incomplete.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag {

//! A backup that cannot be restored; the message names the fault.
struct BackupRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! One copied file: its path inside the backup ('/'-separated), size and SHA-256.
struct BackupFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct BackupManifest {
  static constexpr const char* kFileName = "manifest.json";
  static constexpr std::int64_t kFormat = 1;
  //! The data directory's files are under this folder of the backup, the uploads under kUploads.
  static constexpr const char* kLibrary = "library";
  static constexpr const char* kUploads = "uploads";

  std::string service_version;
  std::string created_at;       //!< UTC, ISO form
  std::string embedding_model;  //!< the model the stored vectors come from ("" when unknown)
  std::optional<std::int64_t> embedding_dim;
  bool uploads = false;  //!< the uploads directory was copied
  bool caches = false;   //!< the stores of model answers were copied
  double writes_held_seconds = 0;
  std::vector<BackupFile> files;  //!< by path

  boost::json::object to_json() const;
  //! Throws BackupRefused for a manifest of another format or with a missing field.
  static BackupManifest from_json(const boost::json::value& value);
};

//! Every regular file under dir but the manifest, by path, with its size and SHA-256.
std::vector<BackupFile> describe_files(const std::filesystem::path& dir);

//! Writes the manifest into dir through a temporary file, synced, renamed into place and the
//! directory synced.
void write_manifest(const std::filesystem::path& dir, const BackupManifest& manifest);

//! The manifest of the backup at dir after checking every file it lists against its size and
//! SHA-256; throws BackupRefused for a missing or unreadable manifest or a file that disagrees.
BackupManifest verified_manifest(const std::filesystem::path& dir);

}  // namespace rag
