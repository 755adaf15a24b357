// The repair of what a consistency check found, through the stores' own classes so that every
// file keeps its format and is replaced atomically. Run with the service stopped.
#pragma once

#include "library/library_report.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace rag {

class KeywordIndex;
class SQLiteStore;
class StageOperations;
class VectorIndex;

//! The failure message of a paper whose index the check found incomplete.
inline constexpr const char* kIndexIncomplete = "论文索引不完整，可继续导入以重建索引";

//! The stores of one library, open for writing.
struct LibraryStores {
  SQLiteStore& sqlite;
  VectorIndex& vectors;
  KeywordIndex& keywords;
  StageOperations& stages;  //!< removes a paper's index entries when it is marked failed
};

//! What a repair changed.
struct RepairSummary {
  std::size_t orphan_papers = 0;     //!< paper ids whose vector rows and keyword entries were removed
  std::size_t repeated_entries = 0;  //!< keyword entries removed as repeats
  std::size_t failed_papers = 0;     //!< papers marked failed and resumable (from the index stage, or
                                     //!< a stalled import from the stage it failed in)
  std::size_t removed_files = 0;     //!< unreferenced uploads deleted
};

//! Repairs every finding of the report except missing stored files, which are left for the
//! user (the paper keeps its index; import the file again or delete the paper): orphan
//! entries and summaries are removed, repeated keyword entries are removed (the first is
//! kept), papers with an incomplete index lose their remaining entries and are marked failed
//! with kIndexIncomplete and resumable from the index stage, and unreferenced uploads are
//! deleted. A store failure reaches the caller.
RepairSummary repair_library(const LibraryReport& report, const std::filesystem::path& deployment_root,
                             LibraryStores stores);

//! The repair as one line, e.g. "已修复: 删除孤立条目 1 篇, ...".
std::string describe(const RepairSummary& summary);

}  // namespace rag
