// BM25Store: the keyword index. One entry per body chunk (the paper's metadata mixed into its
// first entry), Okapi BM25 scoring (k1 1.5, b 0.75, IDF floored at 0.25 x the average IDF),
// held in memory and saved whole as bm25/bm25_data.json. Per-term postings and running
// statistics give the same results as scoring every entry, at the cost of the query's
// postings; adding a paper costs that paper. All operations are safe from any thread.
#pragma once

#include "stores/chunk_paper_map.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

//! Chunk id to paper id, in the order the mappings are merged.
using ChunkPaperPairs = std::vector<std::pair<std::string, std::string>>;

//! One entry as the saved file lists it.
struct BM25EntryView {
  std::string chunk_id;
  std::string raw_text;
  std::vector<std::string> tokens;
  std::string content;
};

class BM25Store {
 public:
  //! An empty index saved under persist_dir; no file is touched.
  explicit BM25Store(std::filesystem::path persist_dir);

  //! Replaces the index by bm25_data.json when the file exists; throws on a malformed file.
  void load();
  //! Saves the index: a temporary file in the same directory, then one atomic rename.
  void persist() const;

  //! Appends one entry per chunk; paper_meta maps paper id to {title, authors, year, keywords}.
  void add_chunks(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                  const ChunkPaperPairs& chunk_paper_map);
  //! Replaces the whole index by these chunks.
  void build(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
             const ChunkPaperPairs& chunk_paper_map);

  //! Best-first entries for the query; paper_ids (when not empty) restricts the papers. A
  //! negative top_k drops that many from the end, as a Python slice would.
  std::vector<BM25Hit> query(std::string_view query, int top_k = 20,
                             const std::vector<std::string>& paper_ids = {}) const;

  //! Removes the paper's entries and mappings. Queries stay exact either way; rebuild false
  //! defers the compaction of the postings to rebuild_index (for batches of deletes).
  void delete_by_paper(const std::string& paper_id, bool rebuild = true);
  //! Compacts after deletes without rebuild.
  void rebuild_index();
  //! Removes every entry whose chunk id an earlier entry holds already (the earlier one is
  //! kept: a paper's first entry carries its metadata) and compacts; returns how many.
  std::size_t remove_repeated_entries();
  //! Re-forms the paper's entries from their contents, new_meta going to the smallest chunk id.
  void rebuild_for_paper(const std::string& paper_id, const boost::json::object& new_meta);

  //! Number of entries.
  std::size_t count() const;
  //! The entries in index order, as they would be saved.
  std::vector<BM25EntryView> entries() const;
  //! The chunk id of every entry in index order (repeats repeated).
  std::vector<std::string> chunk_ids() const;
  //! The chunk-to-paper map in its saved order.
  ChunkPaperPairs chunk_paper_map() const;

  //! Path of the saved file.
  std::filesystem::path file_path() const;

 private:
  using TermId = std::uint32_t;
  using Position = std::uint32_t;

  struct Entry {
    std::string chunk_id;
    std::string content;                  //!< the chunk's own text
    std::optional<std::string> raw_text;  //!< the tokenized text, when it differs from content
    std::vector<TermId> tokens;
  };
  //! entry_paper_ value of an entry that was deleted and waits for compaction.
  static constexpr std::int32_t kDeleted = -2;
  //! entry_paper_ value of an entry whose chunk id has no mapping.
  static constexpr std::int32_t kUnmapped = -1;
  struct Posting {
    Position position;
    std::uint32_t frequency;
  };
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // All helpers below expect mutex_ held exclusively, except where they say shared.
  void clear_locked();
  void add_locked(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                  const ChunkPaperPairs& chunk_paper_map);
  TermId intern(std::string_view token);
  std::int32_t paper_slot(const std::string& paper_id);
  std::int32_t mapped_paper(const std::string& chunk_id);
  void refresh_entry_papers();
  void append_entry(Entry entry);
  void index_entry(Position position);
  void unindex_entry(Position position);
  void retire_entry(Position position);
  void compact();
  void invalidate_statistics();
  //! Distinct terms of tokens with their counts, in first-appearance order.
  std::vector<std::pair<TermId, std::uint32_t>> term_counts(const std::vector<TermId>& tokens);
  // Shared lock suffices: the lazily derived average IDF has its own mutex.
  double average_idf() const;
  double idf(TermId term) const;
  std::vector<Position> filtered_positions(const std::vector<char>& allowed) const;

  std::filesystem::path persist_dir_;

  mutable std::shared_mutex mutex_;  //!< queries shared; every change exclusive
  std::vector<Entry> entries_;       //!< index order (deleted entries wait for compaction)
  std::vector<std::int32_t> entry_paper_;     //!< per entry: paper slot, kUnmapped or kDeleted
  std::vector<std::uint32_t> entry_length_;   //!< per entry: number of tokens
  ChunkPaperMap chunk_paper_map_;
  std::unordered_map<std::string, TermId, TransparentHash, std::equal_to<>> term_ids_;
  std::vector<const std::string*> term_texts_;       //!< keys of term_ids_
  std::vector<std::vector<Posting>> postings_;       //!< per term, by position (deleted included)
  std::vector<std::uint32_t> document_frequency_;    //!< per term, live entries only
  std::vector<std::string> paper_names_;
  std::unordered_map<std::string, std::int32_t> paper_slots_;
  std::vector<std::vector<Position>> paper_positions_;  //!< per paper slot + 1 (0: unmapped)
  std::vector<std::uint32_t> paper_live_entries_;       //!< per paper slot + 1
  std::size_t live_entries_ = 0;
  std::size_t dead_entries_ = 0;
  std::uint64_t total_tokens_ = 0;  //!< tokens of live entries
  std::vector<std::uint32_t> scratch_counts_;  //!< per term, zero between uses

  // The average IDF sums over the terms in the order they first appear in the corpus; that
  // order is kept while entries are only appended and rebuilt lazily after other changes.
  mutable std::mutex derived_mutex_;
  mutable std::vector<TermId> term_order_;   //!< live terms by first appearance
  mutable bool term_order_stale_ = false;
  mutable std::optional<double> average_idf_;

  mutable std::mutex persist_mutex_;  //!< one save at a time (they share the temporary file)
};

}  // namespace rag
