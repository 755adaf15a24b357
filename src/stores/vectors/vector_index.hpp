// VectorIndex: what the service asks of the store of chunk vectors, whatever keeps it. Today's
// is the vector store of this folder; another backend implements the same calls and passes the
// same contract tests.
#pragma once

#include "base/write_hold.hpp"
#include "stores/vectors/vector_rebuild.hpp"
#include "stores/vectors/vector_records.hpp"
#include "stores/vectors/vector_space.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rag {

//! The chunk rows of one paper id.
struct PaperVectorRows {
  std::string paper_id;
  std::int64_t body_rows = 0;  //!< rows whose chunk_type is not "summary"
  std::int64_t summary_rows = 0;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  //! Writes a batch of chunks, replacing chunks stored under the same ids. Throws
  //! std::invalid_argument (before any change) for vectors of a length other than the stored one.
  virtual void upsert(const std::vector<UpsertChunk>& chunks) = 0;
  //! Removes every chunk of the paper.
  virtual void delete_by_paper(const std::string& paper_id) = 0;

  //! The n_results nearest chunks by Euclidean distance, over all chunks or those of `paper_ids`
  //! when not empty; throws VectorSpaceMismatch for a query of another length than the stored one.
  virtual QueryResult query(std::span<const float> query, std::size_t n_results,
                            const std::optional<std::vector<std::string>>& paper_ids) = 0;
  //! The n_results nearest summary chunks whose year lies in the given bounds.
  virtual QueryResult query_summaries(std::span<const float> query, std::size_t n_results,
                                      std::optional<std::int64_t> year_from, std::optional<std::int64_t> year_to) = 0;

  //! The model and length the stored vectors come from (model "" and no length when empty).
  virtual VectorSpace stored_space() = 0;
  //! Why the stored vectors cannot serve the configured embedding model, or nullopt when they can.
  virtual std::optional<std::string> space_conflict() = 0;
  //! The rows of every paper id, by paper id, read without changing anything: safe beside a
  //! running writer.
  virtual std::vector<PaperVectorRows> rows_by_paper() const = 0;

  //! Where a rebuild (open_rebuild) left unfinished by a stop is kept, or nullopt when none was.
  virtual std::optional<std::string> rebuild_left() const = 0;
  //! The index built beside this one for the configured embedding model, to take this one's
  //! place: one left for the same model is continued, one left for another model started again.
  virtual std::unique_ptr<VectorRebuild> open_rebuild() = 0;

  //! Keeps every change of the index waiting while the hold lives; searches and reads go on.
  virtual WriteHold hold_writes() = 0;
  //! Writes the index as it stands into dest_dir (created when missing), in the form it is
  //! opened from; `held` must come from hold_writes.
  virtual void copy_to(const std::filesystem::path& dest_dir, const WriteHold& held) = 0;
};

}  // namespace rag
