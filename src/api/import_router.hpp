// The import API: starting an import from a path on the server's disk or from an uploaded
// PDF, resuming and reprocessing a paper, and a paper's progress as server-sent events.
#pragma once

#include "http/router.hpp"
#include "stores/metadata/deployment_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>

namespace rag {
class PipelineOrchestrator;
class SQLiteStore;
}  // namespace rag

namespace rag::api {

//! Seconds between two polls of the progress stream.
inline constexpr double kProgressPollSeconds = 0.5;
//! Polls of one progress stream at most (an hour of waiting).
inline constexpr int kProgressMaxPolls = 7200;

//! What the import endpoints work with.
struct ImportComponents {
  std::shared_ptr<PipelineOrchestrator> orchestrator;  //!< the starting endpoints answer 500 without it
  std::shared_ptr<SQLiteStore> sqlite;                 //!< the progress stream answers 500 without it
  DeploymentPaths deployment;                          //!< where uploads are stored, what stored paths are relative to
  std::filesystem::path data_dir;                      //!< the stores' directory; empty: uploads only are checked
  std::uint64_t min_free_bytes = 0;  //!< a new file is refused (507) below this much free space; 0: never
  //! Seconds between two polls of a progress stream; a write to the record wakes it sooner.
  double progress_poll_seconds = kProgressPollSeconds;
};

//! Registers the routes under "/api/import".
void mount_import_router(http::Router& router, const ImportComponents& components);

//! The reconnection delay the progress stream asks of its client ("retry:" with its first block).
inline constexpr int kProgressRetryMilliseconds = 1000;

//! Where a file imported by path is kept: its path relative to the deployment root, and
//! whether a new copy was made for this import (a file already stored is not copied again).
struct StoredCopy {
  std::string relative;
  bool copied = false;
};

//! Makes sure a file on the server's disk, whose content is open in source, has its stored
//! copy in the deployment's uploads directory.
StoredCopy materialize_into_repo(const DeploymentPaths& deployment, const std::string& file_path, std::istream& source);

}  // namespace rag::api
