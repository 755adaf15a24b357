// ChunkRecords: the chunks' texts and metadata as readers ask for them, whatever keeps them.
// Today they are kept beside the vectors by the vector store of this folder; another backend
// implements the same calls and passes the same contract tests.
#pragma once

#include "stores/vectors/vector_records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace rag {

class ChunkRecords {
 public:
  virtual ~ChunkRecords() = default;

  //! One record per input id that exists, in input order (repeats repeated).
  virtual std::vector<ChunkRead> get_chunks_by_ids(const std::vector<std::string>& chunk_ids) = 0;
  //! Body chunks of the paper within `window` of the centre index, centre excluded, at most 100,
  //! in write order.
  virtual std::vector<ChunkRead> get_neighbors(const std::string& paper_id, std::int64_t center_chunk_index,
                                               std::int64_t window) = 0;
  //! The paper's chunk ids in write order, at most 10000.
  virtual std::vector<std::string> get_chunk_ids_by_paper(const std::string& paper_id) = 0;
  //! Every chunk id, ascending.
  virtual std::vector<std::string> chunk_ids() = 0;
};

}  // namespace rag
