// The backup endpoint: a consistent copy of the running service's library into a directory of
// the server's file system, taken while searches go on and writes wait.
#pragma once

#include "http/router.hpp"

#include <memory>

namespace rag {
class LibraryBackup;
}

namespace rag::api {

struct BackupComponents {
  std::shared_ptr<LibraryBackup> backup;  //!< POST /api/internal/backup answers 500 without it
};

//! Registers POST /api/internal/backup.
void add_backup_routes(http::Router& router, const BackupComponents& components);

}  // namespace rag::api
