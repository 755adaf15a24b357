// The consistency check of a library: reads the metadata database through a read-only
// connection, the rows the vector index holds and what the keyword index holds, each in one
// pass, and compares them with each other and with the stored files and the uploads directory.
// Safe beside a running service; it changes nothing.
#pragma once

#include "library/library_report.hpp"
#include "stores/metadata/deployment_paths.hpp"

#include <filesystem>

namespace rag {

class KeywordIndex;
class VectorIndex;

//! Where a library lives: its data directory and the deployment root its stored paths are
//! relative to.
struct LibraryLocation {
  std::filesystem::path data_dir;
  DeploymentPaths deployment;

  std::filesystem::path metadata_db() const { return data_dir / "metadata.db"; }
  std::filesystem::path vector_store_dir() const { return data_dir / "vector_store"; }
  std::filesystem::path keyword_index_dir() const { return data_dir / "bm25"; }
  std::filesystem::path ocr_pages_db() const { return data_dir / "ocr_pages.db"; }
  std::filesystem::path embeddings_db() const { return data_dir / "embeddings.db"; }
};

//! Checks the library at `where` against `vectors`, its vector index, and `keywords`, its keyword
//! index as loaded; neither changes. Papers whose
//! import is in progress are counted but their index is not compared (it is being written, or,
//! after a stop, the next start records them as interrupted).
LibraryReport check_library(const LibraryLocation& where, const VectorIndex& vectors, const KeywordIndex& keywords);

}  // namespace rag
