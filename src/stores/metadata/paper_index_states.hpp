// What metadata.db says about each paper's index, read through a read-only connection so that
// it can be read beside a running service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rag {

//! One paper row (trash included) with the state of its import.
struct PaperIndexState {
  std::string paper_id;
  std::int64_t chunk_count = 0;
  std::string status;
  std::string file_path;   //!< as stored: relative to the deployment root, or absolute
  bool importing = false;  //!< its progress record is neither "done" nor "failed"
};

//! Every paper of the database by paper id, in one query. Throws SqliteError when the file
//! cannot be opened or read.
std::vector<PaperIndexState> read_paper_index_states(const std::filesystem::path& db_path);

}  // namespace rag
