// VectorRebuild: a vector index built beside the live one, for the configured embedding model,
// that takes the live one's place in one step once it holds every chunk the live one holds. Each
// backend builds its own kind (VectorIndex::open_rebuild); the live index keeps serving meanwhile.
#pragma once

#include "stores/vectors/vector_records.hpp"

#include <string>
#include <vector>

namespace rag {

class VectorRebuild {
 public:
  virtual ~VectorRebuild() = default;

  //! Every chunk id the built index holds, ascending.
  virtual std::vector<std::string> chunk_ids() = 0;
  //! One record per input id it holds, in input order.
  virtual std::vector<ChunkRead> get_chunks_by_ids(const std::vector<std::string>& chunk_ids) = 0;
  //! Writes a batch of chunks, replacing chunks held under the same ids.
  virtual void upsert(const std::vector<UpsertChunk>& chunks) = 0;
  //! Removes every chunk of the paper.
  virtual void delete_by_paper(const std::string& paper_id) = 0;
  //! When it holds exactly the live index's chunk ids, takes the live index's place (searches
  //! then read its vectors) and returns true; false, changing nothing, otherwise.
  virtual bool replace_live() = 0;
};

}  // namespace rag
