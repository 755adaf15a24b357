// KeywordIndex: what the service asks of a keyword index, whatever keeps it. Today's is the
// in-memory BM25 index of this folder; another backend implements the same calls and passes the
// same contract tests.
#pragma once

#include "base/write_hold.hpp"
#include "stores/keyword/chunk_paper_map.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag {

//! One chunk handed to the index.
struct BM25Chunk {
  std::string chunk_id;
  std::string content;
};

//! One query result.
struct BM25Hit {
  std::string chunk_id;
  double score = 0;
  bool operator==(const BM25Hit&) const = default;
};

//! The chunk ids the live entries of a keyword index hold.
struct KeywordHoldings {
  //! Per paper id of the chunk-to-paper map: the distinct chunk ids mapped to it.
  std::map<std::string, std::int64_t> ids_by_paper;
  //! Each chunk id that several live entries hold, with how many do, in chunk id order.
  std::vector<std::pair<std::string, std::int64_t>> repeated;
};

class KeywordIndex {
 public:
  virtual ~KeywordIndex() = default;

  //! Appends one entry per chunk; paper_meta maps paper id to {title, authors, year, keywords},
  //! which the paper's first entry is found by too.
  virtual void add_chunks(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                          const ChunkPaperPairs& chunk_paper_map) = 0;
  //! Removes the paper's entries and mappings. Queries stay exact either way; rebuild false may
  //! leave tidying up to rebuild_index (for batches of deletes).
  virtual void delete_by_paper(const std::string& paper_id, bool rebuild) = 0;
  //! Tidies up after deletes made without rebuild.
  virtual void rebuild_index() = 0;
  //! Removes every entry whose chunk id an earlier entry holds already (the earlier one is kept:
  //! a paper's first entry carries its metadata) and tidies up; returns how many.
  virtual std::size_t remove_repeated_entries() = 0;
  //! Makes the changes made so far durable.
  virtual void persist() = 0;

  //! Best-first entries for the query; paper_ids (when not empty) restricts the papers. A
  //! negative top_k drops that many from the end, as a Python slice would.
  virtual std::vector<BM25Hit> query(std::string_view query, int top_k,
                                     const std::vector<std::string>& paper_ids) const = 0;
  //! Number of entries.
  virtual std::size_t count() const = 0;
  //! What the live entries hold.
  virtual KeywordHoldings holdings() const = 0;

  //! Keeps every change and save of the index waiting while the hold lives; queries go on.
  virtual WriteHold hold_writes() = 0;
  //! Writes the index as it stands into dest_dir (created when missing), in the form it is
  //! opened from; `held` must come from hold_writes.
  virtual void copy_to(const std::filesystem::path& dest_dir, const WriteHold& held) const = 0;
};

}  // namespace rag
