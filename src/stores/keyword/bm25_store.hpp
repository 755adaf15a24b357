// BM25Store: the keyword index. One entry per body chunk (the paper's metadata mixed into its
// first entry), Okapi BM25 scoring (k1 1.5, b 0.75, IDF floored at 0.25 x the average IDF),
// held in memory and saved as bm25/bm25_data.json plus a journal of the changes made since
// (bm25/bm25_journal.jsonl), folded into the file again once it grows past a share of it.
// Per-term postings and running statistics give the same results as scoring every entry, at
// the cost of the query's postings; adding a paper costs that paper, and so does saving it.
// All operations are safe from any thread.
#pragma once

#include "stores/keyword/bm25_terms.hpp"
#include "stores/keyword/chunk_paper_map.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/keyword/text_arena.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rag {

struct BM25FileData;
class DurableWriter;
class ReachedScores;

//! One entry as the saved file lists it.
struct BM25EntryView {
  std::string chunk_id;
  std::string raw_text;
  std::vector<std::string> tokens;
  std::string content;
};

class BM25Store final : public KeywordIndex {
 public:
  //! An empty index saved under persist_dir; no file is touched. The journal is folded into
  //! the index file when it grows past fold_share of that file's size: within the save while
  //! both together hold at most inline_fold_bytes, in the background beyond.
  explicit BM25Store(std::filesystem::path persist_dir, double fold_share = 0.25,
                     std::uint64_t inline_fold_bytes = 16u << 20);
  //! Waits for a fold running in the background.
  ~BM25Store() override;
  BM25Store(const BM25Store&) = delete;
  BM25Store& operator=(const BM25Store&) = delete;

  //! Replaces the index by bm25_data.json and the changes its journal holds, when either
  //! exists; throws on a malformed file or a damaged journal record (a record cut short at
  //! the journal's end is a save that never finished, and is left out).
  void load();
  //! Saves the changes made since the last save: appended to the journal and synced. Writes
  //! the whole index file instead after build() or when there is none yet; folds the journal
  //! into the file when it has grown past its share, in the background for a large index.
  void persist() override;
  //! Writes the whole index to bm25_data.json (a temporary file, then one atomic rename) and
  //! removes the journal, when there is anything to fold.
  void fold();

  //! Appends one entry per chunk; paper_meta maps paper id to {title, authors, year, keywords}.
  void add_chunks(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                  const ChunkPaperPairs& chunk_paper_map) override;
  //! Replaces the whole index by these chunks.
  void build(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
             const ChunkPaperPairs& chunk_paper_map);

  //! Best-first entries for the query; paper_ids (when not empty) restricts the papers. A
  //! negative top_k drops that many from the end, as a Python slice would.
  std::vector<BM25Hit> query(std::string_view query, int top_k = 20,
                             const std::vector<std::string>& paper_ids = {}) const override;

  //! Removes the paper's entries and mappings. Queries stay exact either way; rebuild false
  //! defers the compaction of the postings to rebuild_index (for batches of deletes).
  void delete_by_paper(const std::string& paper_id, bool rebuild = true) override;
  //! Compacts after deletes without rebuild.
  void rebuild_index() override;
  //! Removes every entry whose chunk id an earlier entry holds already (the earlier one is
  //! kept: a paper's first entry carries its metadata) and compacts; returns how many.
  std::size_t remove_repeated_entries() override;
  //! Re-forms the paper's entries from their contents, new_meta going to the smallest chunk id.
  void rebuild_for_paper(const std::string& paper_id, const boost::json::object& new_meta);

  //! Number of entries.
  std::size_t count() const override;
  //! The entries in index order, as they would be saved.
  std::vector<BM25EntryView> entries() const;
  //! The chunk id of every entry in index order (repeats repeated).
  std::vector<std::string> chunk_ids() const;
  //! The chunk-to-paper map in its saved order.
  ChunkPaperPairs chunk_paper_map() const;
  //! What the live entries hold, counted without copying the index.
  KeywordHoldings holdings() const override;

  //! Keeps saves, folds and every change waiting while it lives; queries go on.
  WriteHold hold_writes() override;
  //! Writes the index as it stands in memory into dest_dir (created when missing): the saved
  //! file and the journal's whole records with the changes not saved yet after them, or the whole
  //! index in one file when the journal does not apply. `held` must come from hold_writes.
  void copy_to(const std::filesystem::path& dest_dir, const WriteHold& held) const override;

  //! Path of the saved file.
  std::filesystem::path file_path() const;
  //! Path of the journal beside it.
  std::filesystem::path journal_path() const;

 private:
  using TermId = BM25Terms::Id;
  using Position = std::uint32_t;

  struct Entry {
    std::string_view chunk_id;            //!< in texts_
    std::string_view content;             //!< the chunk's own text, in texts_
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

  // All helpers below expect mutex_ held exclusively, except where they say shared.
  void clear_locked();
  void add_locked(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                  const ChunkPaperPairs& chunk_paper_map);
  void apply_mappings(const ChunkPaperPairs& chunk_paper_map);
  void delete_locked(const std::string& paper_id);
  std::size_t remove_repeated_locked();
  //! The paper's live entries ordered by chunk id, the order its metadata is re-formed in.
  std::vector<Position> positions_by_chunk_id(std::int32_t paper) const;
  void retokenize(Position position, std::string text);
  void set_tokens(Position position, std::optional<std::string> raw_text, std::vector<TermId> tokens);
  // Loading and saving (bm25_store_file.cpp).
  void install(BM25FileData&& data);
  void replay(const boost::json::object& record);
  void journal(const boost::json::object& record);
  boost::json::array token_texts(const std::vector<TermId>& tokens) const;
  void write_index_file(DurableWriter& writer) const;
  void fold_locked();
  void start_background_fold();
  TermId intern(std::string_view token);
  std::int32_t paper_slot(const std::string& paper_id);
  std::int32_t mapped_paper(std::string_view chunk_id);
  void refresh_entry_papers();
  void append_entry(Entry entry);
  //! Files the entry at pos under its paper; entries are filed in position order.
  void place_entry(Position pos);
  //! Builds the postings of entries installed without them.
  void index_loaded_entries();
  void index_entry(Position position);
  void unindex_entry(Position position);
  void retire_entry(Position position);
  void compact();
  //! Copies the live entries' texts into a new arena once most of texts_ is garbage.
  void compact_texts();
  //! Drops what queries derive from the entries (the average IDF); every change to
  //! the entries calls it before the lock is released.
  void invalidate_statistics();
  //! Distinct terms of tokens with their counts, in first-appearance order.
  std::vector<std::pair<TermId, std::uint32_t>> term_counts(const std::vector<TermId>& tokens);
  // Shared lock suffices: the lazily derived average IDF has its own mutex.
  double average_idf() const;
  double idf(TermId term) const;
  // Querying, in its steps; shared lock suffices.
  //! The papers a query may list, by paper slot + 1 (0: entries without a mapping).
  struct QueryScope {
    bool filtered = false;       //!< false: every paper
    std::vector<char> allowed;   //!< when filtered
    std::size_t candidates = 0;  //!< live entries of the allowed papers
    //! Whether an entry filed under `paper` (a slot, kUnmapped or kDeleted) may be listed.
    bool allows(std::int32_t paper) const;
  };
  //! A query term that can score: known, in some entry, with an IDF other than 0.
  struct QueryTerm {
    TermId term;
    double idf;
  };
  struct QueryTerms {
    std::vector<QueryTerm> terms;
    std::vector<int> occurrences;  //!< per query token, in order: index into terms or -1
  };
  QueryScope scope_of(const std::vector<std::string>& paper_ids) const;
  QueryTerms query_terms(std::string_view query) const;
  //! Each reached entry's BM25 score summed into sums.
  void sum_scores(const QueryTerms& query_terms, ReachedScores& sums) const;
  //! The `wanted` best entries of the scope: those scoring above 0, then those scoring 0 in
  //! index order, then those below 0.
  std::vector<BM25Hit> ranked_hits(const ReachedScores& sums, const QueryScope& scope, std::size_t wanted) const;
  //! Calls visit with the positions of the allowed papers (by paper slot + 1) in index order,
  //! deleted ones included, until it returns false; shared lock suffices.
  void walk_allowed_positions(const std::vector<char>& allowed, const std::function<bool(Position)>& visit) const;

  std::filesystem::path persist_dir_;

  mutable std::shared_mutex mutex_;          //!< queries shared; every change exclusive
  TextArena texts_;                          //!< the entries' chunk ids and contents
  std::vector<Entry> entries_;               //!< index order (deleted entries wait for compaction)
  std::vector<std::int32_t> entry_paper_;    //!< per entry: paper slot, kUnmapped or kDeleted
  std::vector<std::uint32_t> entry_length_;  //!< per entry: number of tokens
  ChunkPaperMap chunk_paper_map_;
  BM25Terms terms_;
  std::vector<std::vector<Posting>> postings_;     //!< per term, by position (deleted included)
  std::vector<std::uint32_t> document_frequency_;  //!< per term, live entries only
  std::vector<std::string> paper_names_;
  std::unordered_map<std::string, std::int32_t> paper_slots_;
  std::vector<std::vector<Position>> paper_positions_;  //!< per paper slot + 1 (0: unmapped)
  std::vector<std::uint32_t> paper_live_entries_;       //!< per paper slot + 1
  std::size_t live_entries_ = 0;
  std::size_t dead_entries_ = 0;
  std::uint64_t total_tokens_ = 0;             //!< tokens of live entries
  std::vector<std::uint32_t> scratch_counts_;  //!< per term, zero between uses

  // The average IDF sums over the terms in the order they first appear in the corpus; that
  // order is kept while entries are only appended and rebuilt lazily after other changes.
  mutable std::mutex derived_mutex_;
  mutable std::vector<TermId> term_order_;  //!< live terms by first appearance
  mutable bool term_order_stale_ = false;
  mutable std::optional<double> average_idf_;

  // Saving. Changes queue their journal records under mutex_ held exclusively; persist and
  // fold take persist_mutex_ (one save at a time) and mutex_ shared, so no change runs while
  // they read the queue or the index.
  std::mutex persist_mutex_;
  double fold_share_;
  std::uint64_t inline_fold_bytes_;
  std::string pending_journal_;      //!< journal lines of changes not saved yet
  bool full_save_pending_ = false;   //!< build() replaced the index: the journal no longer applies
  std::uint64_t base_bytes_ = 0;     //!< size of bm25_data.json as last read or written
  std::uint64_t journal_bytes_ = 0;  //!< length of the journal's whole records
  std::atomic<bool> folding_{false};
  std::thread fold_thread_;  //!< the background fold, started under persist_mutex_
};

}  // namespace rag
