// A consistent copy of a running service's library: permanent deletes (which change the three
// stores one after the other) and every change of each store wait while the metadata database, the vector store (row
// store and matrix rows written) and the keyword index (file, journal and changes not saved yet) are copied, so the
// copy is the library at one moment; searches go on meanwhile. The stores of model answers and the uploads, when asked
// for, are copied after writes go on again (uploads are only ever added, and the caches need not agree with anything).
// The manifest comes last.
#pragma once

#include "library/backup_manifest.hpp"
#include "library/library_check.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace rag {

class DocumentManager;
class KeywordIndex;
class SQLiteStore;
class VectorIndex;

struct BackupRequest {
  std::filesystem::path dest;  //!< absolute; must not exist or be an empty directory
  bool uploads = false;        //!< copy the uploads directory too
  bool caches = false;         //!< copy the stores of model answers too
};

//! What a backup took and how long.
struct BackupSummary {
  BackupManifest manifest;
  double seconds = 0;  //!< the whole backup
  std::uint64_t bytes = 0;
};

class LibraryBackup {
 public:
  //! documents is the entry of permanent deletes, whose cascades over the stores a backup waits for.
  LibraryBackup(std::shared_ptr<SQLiteStore> sqlite, std::shared_ptr<VectorIndex> vectors,
                std::shared_ptr<KeywordIndex> keywords, std::shared_ptr<DocumentManager> documents,
                LibraryLocation where, std::string service_version);

  //! Copies the library into request.dest (see the file comment). Throws BackupRefused for a
  //! destination that is not absolute, not empty or inside the library, or while another backup
  //! runs; other exceptions for a failed copy, which leaves no manifest behind.
  BackupSummary take(const BackupRequest& request);

 private:
  void check_destination(const BackupRequest& request) const;
  //! Copies the three stores with their writes held; records in manifest the space of the
  //! vectors copied and how long writes were held.
  void copy_stores(const std::filesystem::path& library, BackupManifest& manifest);

  std::shared_ptr<SQLiteStore> sqlite_;
  std::shared_ptr<VectorIndex> vectors_;
  std::shared_ptr<KeywordIndex> keywords_;
  std::shared_ptr<DocumentManager> documents_;
  LibraryLocation where_;
  std::string service_version_;
  std::mutex running_;  //!< held by the backup under way
};

}  // namespace rag
