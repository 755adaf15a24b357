// Putting a backup in place of a stopped service's library: the backup is checked against its
// manifest, copied into a directory beside the data directory and then exchanged with it in one
// rename, so a restore cut off at any point leaves either the old library whole or the new one.
// Uploads of the backup are added to the uploads directory first (files there are kept), so the
// library in place always finds its files.
#pragma once

#include "library/backup_manifest.hpp"
#include "library/library_check.hpp"

#include <filesystem>

namespace rag {

//! Restores the backup at src into where. Throws BackupRefused, changing nothing, while a
//! service holds the data directory or when the backup's manifest is missing or disagrees with
//! its files; the manifest restored otherwise.
BackupManifest restore_library(const std::filesystem::path& src, const LibraryLocation& where);

}  // namespace rag
