// The vector store: one embedding per chunk with its text and metadata, kept as a raw float32
// matrix file (vectors.bin, mapped into memory) beside a SQLite row store (vectors.db), and
// searched exactly by Euclidean distance: a byte-per-value copy of the matrix, read first, leaves
// out the rows that cannot be among the nearest, and the others are compared in full.
#pragma once

#include "base/writer_first_mutex.hpp"
#include "stores/sqlite/sqlite_connection.hpp"
#include "stores/vectors/chunk_records.hpp"
#include "stores/vectors/matrix_mapping.hpp"
#include "stores/vectors/quantized_rows.hpp"
#include "stores/vectors/shared_scan.hpp"
#include "stores/vectors/vector_index.hpp"
#include "stores/vectors/vector_records.hpp"
#include "stores/vectors/vector_space.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace rag {

class MatrixFile;

//! What the row store says about the matrix, plus the sizes of both files.
struct VectorStoreStats {
  std::int64_t chunks = 0;
  std::optional<std::int64_t> dim;
  std::optional<std::string> model;  //!< the embedding model the vectors come from
  std::int64_t capacity = 0;
  std::int64_t next_row = 0;
  std::int64_t free_rows = 0;
  std::optional<std::uint64_t> bin_bytes;  //!< nullopt when vectors.bin is absent
  std::optional<std::uint64_t> db_bytes;   //!< nullopt when vectors.db is absent
};

class VectorStore final : public VectorIndex, public ChunkRecords {
 public:
  //! Keeps the directory, the compaction ratio and the configured embedding model and length
  //! (0: not configured); opens nothing. The vector length is fixed by the first write only; the
  //! configured model is recorded beside it, and both are compared by space_conflict.
  explicit VectorStore(std::filesystem::path persist_dir, int embedding_dim = 1024, double compact_free_ratio = 0.25,
                       std::string embedding_model = {});
  ~VectorStore() override;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  //! Opens or creates the store: finishes an interrupted replacement of the directory, retires
  //! old-layout entries, repairs the matrix file against the row store, records the configured
  //! model in a store that holds vectors but no model yet, and loads the matrix. Later calls do
  //! nothing. The argument has no effect.
  void initialize(std::optional<int> embedding_dim = std::nullopt);
  //! Builds the compact copy of the rows found at opening on a thread of its own, opening the
  //! store first when needed; until it is done, searches read those rows from the file. Later
  //! calls do nothing. Left to the caller, so that it need not compete with the rest of start-up.
  void build_compact_copy();

  //! Writes a batch of chunks, replacing chunks stored under the same ids; may compact.
  //! Throws std::invalid_argument (before any change) for a vector length other than `dim`.
  void upsert(const std::vector<UpsertChunk>& chunks) override;
  //! Removes every chunk of the paper; a paper without chunks writes nothing.
  void delete_by_paper(const std::string& paper_id) override;

  //! The n_results nearest chunks, over all chunks or those of `paper_ids` when not empty.
  QueryResult query(std::span<const float> query, std::size_t n_results = 20,
                    const std::optional<std::vector<std::string>>& paper_ids = std::nullopt) override;
  //! The n_results nearest summary chunks whose year lies in the given bounds.
  QueryResult query_summaries(std::span<const float> query, std::size_t n_results = 20,
                              std::optional<std::int64_t> year_from = std::nullopt,
                              std::optional<std::int64_t> year_to = std::nullopt) override;

  //! The metadata record of a chunk, or nullopt.
  std::optional<ChunkMetadata> get_chunk_meta(const std::string& chunk_id);
  //! Updates bbox, block_type, image_refs, heading_path and section_title of a chunk (other
  //! fields are skipped with a warning); true when the chunk exists and was updated.
  bool update_chunk_meta(const std::string& chunk_id, const boost::json::object& fields);
  //! The paper's chunk ids in write order, at most 10000.
  std::vector<std::string> get_chunk_ids_by_paper(const std::string& paper_id) override;
  //! One record per input id that exists, in input order (repeats repeated).
  std::vector<ChunkRead> get_chunks_by_ids(const std::vector<std::string>& chunk_ids) override;
  //! Body chunks of the paper within `window` of the centre index, centre excluded, at most 100.
  std::vector<ChunkRead> get_neighbors(const std::string& paper_id, std::int64_t center_chunk_index,
                                       std::int64_t window = 1) override;
  //! Number of chunk rows, summary chunks included.
  std::int64_t count();
  //! The stored vector length, nullopt before the first write.
  std::optional<std::int64_t> get_collection_dim();

  const std::filesystem::path& persist_dir() const { return persist_dir_; }
  //! The model and length the stored vectors come from (model "" and no length when empty).
  VectorSpace stored_space() override;
  //! Why the stored vectors cannot serve the configured model, or nullopt when they can.
  std::optional<std::string> space_conflict() override;
  //! Every chunk id, ascending.
  std::vector<std::string> chunk_ids() override;
  //! When `built` (a store in the directory beside this one named by built_dir_for) holds exactly
  //! this store's chunk ids, closes it, makes its directory this store's and opens it in place:
  //! searches wait for the moment this takes and then read the new vectors. False, changing
  //! nothing, when the chunk ids differ. A crash in between is finished by the next initialize.
  bool replace_with(VectorStore& built);
  //! The directory a store that is to replace the one in persist_dir is built in.
  static std::filesystem::path built_dir_for(const std::filesystem::path& persist_dir);
  //! built_dir_for(persist_dir) when it exists.
  std::optional<std::string> rebuild_left() const override;
  //! A store in built_dir_for(persist_dir), configured as this one, opened; one whose vectors
  //! come from another model is removed first.
  std::unique_ptr<VectorRebuild> open_rebuild() override;

  //! Keeps every change of the store (writes, deletes, compaction, replacement) waiting until the
  //! lock is released; searches and reads go on. Opens the store first when needed.
  WriteHold hold_writes() override;
  //! Writes the row store and the matrix file's rows up to the last one written into `dest_dir`
  //! (created when missing), as the store stands; `held` must come from hold_writes.
  void copy_to(const std::filesystem::path& dest_dir, const WriteHold& held) override;

  //! Reads the stats of a store directory without opening it for writing or repairing it.
  static VectorStoreStats inspect(const std::filesystem::path& persist_dir);
  //! The rows of every paper id in one query, by paper id, read the same way as inspect (the
  //! store need not be open); empty when vectors.db is absent.
  std::vector<PaperVectorRows> rows_by_paper() const override;

 private:
  struct Candidates;

  void ensure_open();
  //! initialize's work, for a caller that holds lock_ exclusively.
  void open_locked();
  //! Stops the compact copy's builder and lets go of the files (the caller holds lock_ or is
  //! the only user).
  void close_locked();
  void record_model_of_older_store();
  //! Copies what the row store records of the model and length into space_.
  void remember_space();
  std::filesystem::path bin_path() const;
  void retire_old_layout();
  void forget_empty_dimension();
  void finish_interrupted_compaction();
  void cut_orphan_tail();
  void load_matrix();
  void rebuild_row_owners();
  void quantize_in_background(std::size_t rows);
  //! Rows that hold a chunk, ascending (what an unscoped search compares); built again by the
  //! first search after a change. Callers hold lock_ shared at least.
  std::shared_ptr<const std::vector<std::uint32_t>> live_rows(std::size_t dim);

  std::optional<std::string> get_meta(const std::string& key);
  void set_meta(const std::string& key, const std::string& value);
  std::optional<std::int64_t> stored_dim();
  std::int64_t stored_capacity();
  std::int64_t stored_next_row();
  std::vector<std::int64_t> stored_free_rows();
  void set_free_rows(const std::vector<std::int64_t>& rows);

  void ensure_dim(std::size_t length);
  void ensure_matrix(std::int64_t rows_needed);
  void write_vector(MatrixFile& file, std::int64_t row, std::span<const float> vector);
  void upsert_locked(const std::vector<UpsertChunk>& chunks);
  void maybe_compact();

  QueryResult top_k(std::span<const float> query, std::size_t n_results, std::size_t dim, const Candidates& candidates);
  void check_query_length(std::size_t length, std::int64_t dim);
  std::vector<ChunkRead> read_chunks(const std::string& where, const std::vector<std::string>& params);
  //! get_chunks_by_ids for a caller that holds lock_ already.
  std::vector<ChunkRead> read_by_ids(const std::vector<std::string>& chunk_ids);

  std::filesystem::path persist_dir_;
  double compact_free_ratio_;
  VectorSpace configured_;  //!< the configured embedding model and length
  //! What `model` and `dim` record, kept here so that asking never waits for a write's lock.
  mutable std::mutex space_mutex_;
  VectorSpace space_;  //!< guarded by space_mutex_; set while lock_ is held exclusively
  //! Every change takes it before lock_, so that hold_writes can keep changes waiting without
  //! holding lock_, which would also keep searches waiting behind a waiting change.
  std::mutex write_gate_;
  //! Writes and compaction hold it exclusively, queries and reads shared: searches scan side by
  //! side, no read sees a write's uncommitted rows on the shared connection, and a waiting write
  //! goes before later searches. Guards the fields below and the row store's contents.
  WriterFirstMutex lock_;
  std::atomic<bool> opened_{false};       //!< set once db_ is open and the matrix loaded
  std::unique_ptr<SqliteConnection> db_;  //!< shared by all threads; serialized mode
  bool has_matrix_ = false;
  MatrixMapping matrix_;                 //!< capacity x dim: vectors.bin, mapped
  std::vector<std::string> row_owners_;  //!< chunk id per matrix row, "" for rows not live
  std::mutex live_rows_mutex_;           //!< searches build live_rows_ under it
  //! What live_rows gives, null when a change made it stale; changes reset it under lock_.
  std::shared_ptr<const std::vector<std::uint32_t>> live_rows_;
  SharedScan shared_scan_;  //!< searches running together share a pass
  //! The matrix in bytes, read by searches before the floats. Rows written are stored at once;
  //! the rows found at opening are stored by quantizer_ (build_compact_copy), whose reads leave
  //! the floats out of this process's memory again.
  QuantizedRows quantized_;
  std::jthread quantizer_;  //!< last, so it stops before the fields it reads go
};

}  // namespace rag
