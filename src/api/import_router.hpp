// The import API: starting an import from a path on the server's disk or from an uploaded
// PDF, resuming and reprocessing a paper, and a paper's progress as server-sent events.
// Handlers find the orchestrator and the metadata store in the application state
// ("rag_orchestrator", "rag_sqlite").
#pragma once

#include "http/router.hpp"

#include <istream>
#include <string>

namespace rag::api {

//! Registers the routes under "/api/import".
void mount_import_router(http::Router& router);

//! Seconds between two polls of the progress stream.
inline constexpr double kProgressPollSeconds = 0.5;
//! Polls of one progress stream at most (an hour of waiting).
inline constexpr int kProgressMaxPolls = 7200;

//! Where a file imported by path is kept: its path relative to the deployment root, and
//! whether a new copy was made for this import (a file already stored is not copied again).
struct StoredCopy {
  std::string relative;
  bool copied = false;
};

//! Makes sure a file on the server's disk, whose content is open in source, has its stored
//! copy in the uploads directory.
StoredCopy materialize_into_repo(const std::string& file_path, std::istream& source);

}  // namespace rag::api
