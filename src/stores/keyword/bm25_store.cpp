/*
 * Keeps an in-memory BM25 index of text chunks grouped by paper and ranks them for a query. An
 * entry's position is its index in several parallel tables, and postings and per-paper lists hold
 * positions in ascending order. Deleting only marks entries and lowers the counts; compact() later
 * closes the gaps and renumbers every list. Changes run under the exclusive lock, drop the cached
 * average IDF and queue a journal record. A query takes the shared lock, picks its scope and
 * terms, sums scores through the postings and then lists the best entries.
 */
#include "stores/keyword/bm25_store.hpp"

#include "base/best_of.hpp"
#include "base/utf8.hpp"
#include "stores/keyword/bm25_entry_text.hpp"
#include "stores/keyword/bm25_tokenizer.hpp"
#include "stores/keyword/reached_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace rag {
namespace {

// The usual BM25 parameters: kK1 limits how much repeating a term adds, kB sets how strongly
// length counts, and kEpsilon is the share of the average IDF that replaces a negative one.
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
constexpr double kEpsilon = 0.25;
//! How many postings ahead a query asks for the entry length it will read.
constexpr std::size_t kLengthPrefetch = 16;

//! How many of `count` results a top_k keeps: a negative one drops that many from the end, as a
//! Python slice would.
std::size_t slice_length(int top_k, std::size_t count) {
  // With 5 results, a top_k of -2 keeps 3 and one of -7 keeps none. Widening to long long before
  // the negation keeps the smallest int from overflowing.
  return top_k >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(top_k), count)
                    : count - std::min<std::size_t>(static_cast<std::size_t>(-static_cast<long long>(top_k)), count);
}

// IDF before the floor. The operation order matters: scores must be reproducible to the bit.
double raw_idf(std::size_t entries, std::uint32_t frequency) {
  // Needs frequency <= entries, as the subtraction is unsigned. With 10 entries, a term in 3 gives
  // ln 7.5 - ln 3.5, about 0.76; a term in 5 gives exactly 0, and one in more than half gives a
  // negative value.
  return std::log(static_cast<double>(entries - frequency) + 0.5) - std::log(static_cast<double>(frequency) + 0.5);
}

//! Where a paper's slot (-1: a chunk of no paper) stands in the per-paper tables.
std::size_t paper_index(std::int32_t paper) { return static_cast<std::size_t>(std::int64_t{paper} + 1); }

}  // namespace

BM25Store::BM25Store(std::filesystem::path persist_dir, double fold_share, std::uint64_t inline_fold_bytes)
    : persist_dir_(std::move(persist_dir)), fold_share_(fold_share), inline_fold_bytes_(inline_fold_bytes) {
  // Beyond emptying the tables, this creates row 0 of the per-paper tables, which chunks of no
  // paper need from the first add on.
  clear_locked();
}

BM25Store::~BM25Store() {
  // A fold still running is waited for before any member is destroyed.
  if (fold_thread_.joinable()) fold_thread_.join();
}

std::filesystem::path BM25Store::file_path() const { return persist_dir_ / "bm25_data.json"; }

std::filesystem::path BM25Store::journal_path() const { return persist_dir_ / "bm25_journal.jsonl"; }

void BM25Store::add_chunks(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                           const ChunkPaperPairs& chunk_paper_map) {
  std::unique_lock lock(mutex_);
  add_locked(chunks, paper_meta, chunk_paper_map);
}

void BM25Store::build(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                      const ChunkPaperPairs& chunk_paper_map) {
  std::unique_lock lock(mutex_);
  clear_locked();
  // Has to run before the pending journal is cleared, because it journals an "add" of its own.
  add_locked(chunks, paper_meta, chunk_paper_map);
  // The journal describes changes to the saved file, which no longer is this index's base.
  pending_journal_.clear();
  full_save_pending_ = true;
}

// Expects the exclusive lock once the store is shared. Entries hold views into texts_, so the two
// must be emptied together.
void BM25Store::clear_locked() {
  entries_.clear();
  texts_.clear();
  entry_paper_.clear();
  entry_length_.clear();
  chunk_paper_map_.clear();
  terms_.clear();
  postings_.clear();
  document_frequency_.clear();
  scratch_counts_.clear();
  paper_names_.clear();
  paper_slots_.clear();
  // Row 0 belongs to chunks of no paper; the paper in slot n uses row n + 1.
  paper_positions_.assign(1, {});
  paper_live_entries_.assign(1, 0);
  live_entries_ = 0;
  dead_entries_ = 0;
  total_tokens_ = 0;
  term_order_.clear();
  term_order_stale_ = false;
  invalidate_statistics();
}

void BM25Store::add_locked(const std::vector<BM25Chunk>& chunks, const boost::json::object& paper_meta,
                           const ChunkPaperPairs& chunk_paper_map) {
  // The mappings go in first, since the paper of each new chunk is looked up in them below.
  apply_mappings(chunk_paper_map);
  boost::json::array mapped;
  for (const auto& [chunk_id, paper_id] : chunk_paper_map) mapped.push_back(boost::json::array{chunk_id, paper_id});
  boost::json::array added;

  static const boost::json::object kNoMeta;
  for (const auto& chunk : chunks) {
    const std::int32_t paper = mapped_paper(chunk.chunk_id);
    // Stays null for a chunk of no paper, for an empty paper id and for a paper that already has a
    // live entry. append_entry() raises the count inside this loop, so of three new chunks of one
    // paper only the first gets metadata. A paper without a record still passes an empty object,
    // not null.
    const boost::json::object* meta = nullptr;
    // Only a paper's first entry carries its metadata.
    if (paper >= 0 && !paper_names_[static_cast<std::size_t>(paper)].empty() &&
        paper_live_entries_[static_cast<std::size_t>(paper) + 1] == 0) {
      const auto* record = paper_meta.if_contains(paper_names_[static_cast<std::size_t>(paper)]);
      meta = record && record->is_object() ? &record->get_object() : &kNoMeta;
    }
    // The entry keeps views, so id and content are copied into the arena first and don't depend on
    // the caller's strings.
    Entry entry{texts_.store(chunk.chunk_id), texts_.store(chunk.content), std::nullopt, {}};
    std::string text = bm25_entry_text(chunk.content, meta);
    for_each_bm25_token(text, [&](std::string_view token) { entry.tokens.push_back(intern(token)); });
    // raw_text stays empty when it would equal the content; readers then fall back to the content.
    // The move must follow tokenizing, which reads text.
    if (text != chunk.content) entry.raw_text = std::move(text);
    // Tokens are journaled as text because term ids depend on the order in which this store met
    // the terms. The record is built before the entry is moved away.
    added.push_back(boost::json::array{
        entry.chunk_id, entry.raw_text ? boost::json::value(*entry.raw_text) : boost::json::value(nullptr),
        token_texts(entry.tokens), entry.content});
    append_entry(std::move(entry));
  }
  invalidate_statistics();
  journal({{"op", "add"}, {"map", std::move(mapped)}, {"entries", std::move(added)}});
}

void BM25Store::apply_mappings(const ChunkPaperPairs& chunk_paper_map) {
  // A mapping that moves a chunk id that already has entries changes those entries' paper.
  bool moved = false;
  for (const auto& [chunk_id, paper_id] : chunk_paper_map) {
    const std::string* old = chunk_paper_map_.find(chunk_id);
    // An id that had no mapping matters only if some live entry has no paper, since that entry may
    // carry this id. The old value must be compared before assign() replaces it.
    if (old ? *old != paper_id : paper_live_entries_[0] > 0) moved = true;
    chunk_paper_map_.assign(chunk_id, paper_id);
  }
  if (moved) refresh_entry_papers();
}

// Term ids index these three tables directly, so each new term must add one row to every one of
// them.
BM25Store::TermId BM25Store::intern(std::string_view token) {
  const auto [id, added] = terms_.intern(token);
  if (added) {
    postings_.emplace_back();
    document_frequency_.push_back(0);
    scratch_counts_.push_back(0);
  }
  return id;
}

// Slots are handed out in order and kept when a paper is deleted, so numbers held in entry_paper_
// stay valid until clear_locked().
std::int32_t BM25Store::paper_slot(const std::string& paper_id) {
  const auto [it, inserted] = paper_slots_.try_emplace(paper_id, static_cast<std::int32_t>(paper_names_.size()));
  if (inserted) {
    paper_names_.push_back(paper_id);
    paper_positions_.emplace_back();
    paper_live_entries_.push_back(0);
  }
  return it->second;
}

// Can create a slot and grow the per-paper tables, so it needs the exclusive lock, and references
// into those tables must be taken after the call.
std::int32_t BM25Store::mapped_paper(std::string_view chunk_id) {
  const std::string* paper_id = chunk_paper_map_.find(chunk_id);
  return paper_id ? paper_slot(*paper_id) : kUnmapped;
}

// Recomputes each live entry's paper from the map. Walking positions upwards keeps every paper's
// list ascending, which walk_allowed_positions() and its merge rely on.
void BM25Store::refresh_entry_papers() {
  for (auto& positions : paper_positions_) positions.clear();
  std::fill(paper_live_entries_.begin(), paper_live_entries_.end(), 0);
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    if (entry_paper_[pos] == kDeleted) continue;
    const std::int32_t paper = mapped_paper(entries_[pos].chunk_id);
    entry_paper_[pos] = paper;
    paper_positions_[paper_index(paper)].push_back(pos);
    ++paper_live_entries_[paper_index(paper)];
  }
}

// The order matters: the entry and its length row must exist before place_entry() reads the chunk
// id and index_entry() writes the length.
void BM25Store::append_entry(Entry entry) {
  const auto pos = static_cast<Position>(entries_.size());
  entries_.push_back(std::move(entry));
  entry_length_.push_back(0);
  place_entry(pos);
  index_entry(pos);
}

void BM25Store::place_entry(Position pos) {
  const std::int32_t paper = mapped_paper(entries_[pos].chunk_id);
  entry_paper_.push_back(paper);
  paper_positions_[paper_index(paper)].push_back(pos);
  ++paper_live_entries_[paper_index(paper)];
  ++live_entries_;
}

// Counts distinct terms in order of first appearance: tokens 5, 2, 5 give (5, 2) and (2, 1). The
// shared scratch table must be all zero between calls, so the second loop resets just the cells it
// used; this also means callers need the exclusive lock.
std::vector<std::pair<BM25Store::TermId, std::uint32_t>> BM25Store::term_counts(const std::vector<TermId>& tokens) {
  std::vector<std::pair<TermId, std::uint32_t>> out;
  for (TermId term : tokens)
    if (scratch_counts_[term]++ == 0) out.emplace_back(term, 0);
  for (auto& [term, count] : out) {
    count = scratch_counts_[term];
    scratch_counts_[term] = 0;
  }
  return out;
}

void BM25Store::index_entry(Position pos) {
  const auto& tokens = entries_[pos].tokens;
  for (const auto& [term, count] : term_counts(tokens)) {
    auto& list = postings_[term];
    const Posting posting{pos, count};
    // A new entry has the highest position and is appended; a retokenized one can lie in the
    // middle and is inserted where the list stays sorted.
    if (list.empty() || list.back().position < pos) {
      list.push_back(posting);
    } else {
      list.insert(std::lower_bound(list.begin(), list.end(), pos,
                                   [](const Posting& p, Position value) { return p.position < value; }),
                  posting);
    }
    // A term entering its first live entry joins the end of term_order_, which keeps
    // first-appearance order without a full walk. A stale order is left alone, as average_idf()
    // rebuilds it.
    if (document_frequency_[term]++ == 0 && !term_order_stale_) term_order_.push_back(term);
  }
  entry_length_[pos] = static_cast<std::uint32_t>(tokens.size());
  total_tokens_ += tokens.size();
}

// Finds the postings through the entry's present tokens, so it must run before those are replaced.
void BM25Store::unindex_entry(Position pos) {
  for (const auto& [term, count] : term_counts(entries_[pos].tokens)) {
    auto& list = postings_[term];
    const auto found = std::lower_bound(list.begin(), list.end(), pos,
                                        [](const Posting& p, Position value) { return p.position < value; });
    if (found != list.end() && found->position == pos) list.erase(found);
    --document_frequency_[term];
  }
  total_tokens_ -= entry_length_[pos];
  entry_length_[pos] = 0;
}

// Takes the entry out of the counts but leaves its postings and length in place; queries skip it
// by its kDeleted mark until compact() removes it. The paper's count has to be lowered before that
// mark overwrites the slot. Callers must mark the term order stale and drop the cached average.
void BM25Store::retire_entry(Position pos) {
  for (const auto& [term, count] : term_counts(entries_[pos].tokens)) --document_frequency_[term];
  total_tokens_ -= entry_length_[pos];
  --paper_live_entries_[paper_index(entry_paper_[pos])];
  entry_paper_[pos] = kDeleted;
  --live_entries_;
  ++dead_entries_;
}

// The average depends on the number of live entries and on every document frequency, so any change
// to either must end here. The exclusive lock keeps queries from filling the cache meanwhile.
void BM25Store::invalidate_statistics() { average_idf_.reset(); }

void BM25Store::delete_by_paper(const std::string& paper_id, bool rebuild) {
  std::unique_lock lock(mutex_);
  delete_locked(paper_id);
  journal({{"op", "delete"}, {"paper_id", paper_id}});
  // Without rebuild the entries stay behind as dead ones; query results are the same, and only the
  // space is freed later.
  if (rebuild) compact();
}

void BM25Store::delete_locked(const std::string& paper_id) {
  if (const auto found = paper_slots_.find(paper_id); found != paper_slots_.end()) {
    const std::int32_t paper = found->second;
    auto& positions = paper_positions_[paper_index(paper)];
    bool removed = false;
    for (Position pos : positions) {
      // Retiring an entry twice would lower the counts twice, so only positions still marked with
      // this paper are taken.
      if (entry_paper_[pos] != paper) continue;
      retire_entry(pos);
      removed = true;
    }
    positions.clear();
    if (removed) {
      // The retired entries may have been the first to hold some terms, or the only ones, so the
      // order has to be rebuilt.
      term_order_stale_ = true;
      invalidate_statistics();
    }
  }
  // Runs even when the paper has no slot, since the map can name papers that never had an entry.
  chunk_paper_map_.erase_paper(paper_id);
}

void BM25Store::rebuild_index() {
  std::unique_lock lock(mutex_);
  compact();
}

std::size_t BM25Store::remove_repeated_entries() {
  std::unique_lock lock(mutex_);
  const std::size_t removed = remove_repeated_locked();
  if (removed > 0) journal({{"op", "remove_repeated"}});
  return removed;
}

// Keeps the first live entry of each chunk id and retires later ones, whatever their content.
std::size_t BM25Store::remove_repeated_locked() {
  std::unordered_set<std::string_view> seen;
  std::size_t removed = 0;
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    // The deleted check comes first so that a dead entry can't claim its id and push out a live
    // one. The set holds views into the arena, so compacting has to wait until the loop is done.
    if (entry_paper_[pos] == kDeleted || seen.insert(entries_[pos].chunk_id).second) continue;
    retire_entry(pos);
    ++removed;
  }
  if (removed == 0) return 0;
  term_order_stale_ = true;
  invalidate_statistics();
  compact();
  return removed;
}

// Gives live entries new positions without gaps and in the same order: of five entries with 1 and
// 3 dead, 0, 2 and 4 become 0, 1 and 2. As the order is kept, rewritten lists stay ascending and
// need no sorting.
void BM25Store::compact() {
  if (dead_entries_ == 0) return;
  constexpr Position kGone = std::numeric_limits<Position>::max();
  std::vector<Position> remap(entries_.size(), kGone);
  Position next = 0;
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    if (entry_paper_[pos] == kDeleted) continue;
    remap[pos] = next;
    // next never passes pos, so a move overwrites only slots already dealt with; the test avoids
    // moving an entry onto itself.
    if (next != pos) {
      entries_[next] = std::move(entries_[pos]);
      entry_paper_[next] = entry_paper_[pos];
      entry_length_[next] = entry_length_[pos];
    }
    ++next;
  }
  entries_.resize(next);
  entry_paper_.resize(next);
  entry_length_.resize(next);
  for (auto& list : postings_) {
    std::size_t kept = 0;
    for (const Posting& p : list)
      if (remap[p.position] != kGone) list[kept++] = Posting{remap[p.position], p.frequency};
    list.resize(kept);
  }
  for (auto& positions : paper_positions_) {
    std::size_t kept = 0;
    for (Position pos : positions)
      if (remap[pos] != kGone) positions[kept++] = remap[pos];
    positions.resize(kept);
  }
  dead_entries_ = 0;
  compact_texts();
}

void BM25Store::compact_texts() {
  std::size_t live_bytes = 0;
  for (const Entry& entry : entries_) live_bytes += entry.chunk_id.size() + entry.content.size();
  // Copies only when the arena exceeds twice the live bytes plus 1 MiB: with 3 MiB live, above 7
  // MiB used. This keeps small deletions from copying every text.
  if (texts_.used() <= 2 * live_bytes + (1u << 20)) return;
  TextArena kept;
  kept.reserve(live_bytes);
  for (Entry& entry : entries_) {
    entry.chunk_id = kept.store(entry.chunk_id);
    entry.content = kept.store(entry.content);
  }
  // The old arena can go only now that every entry points into the new one. The views just made
  // must survive this move.
  texts_ = std::move(kept);
}

// Tokenizes a paper's entries again from their stored content, giving the new metadata to the
// first by chunk id, which need not be the first added. A paper without live entries changes
// nothing and is not journaled.
void BM25Store::rebuild_for_paper(const std::string& paper_id, const boost::json::object& new_meta) {
  std::unique_lock lock(mutex_);
  const auto found = paper_slots_.find(paper_id);
  if (found == paper_slots_.end()) return;
  const std::vector<Position> positions = positions_by_chunk_id(found->second);
  if (positions.empty()) return;
  boost::json::array retokenized;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    retokenize(positions[i], bm25_entry_text(entries_[positions[i]].content, i == 0 ? &new_meta : nullptr));
    const Entry& entry = entries_[positions[i]];
    // These rows carry no chunk id: they are matched to entries by their place in the order of
    // positions_by_chunk_id().
    retokenized.push_back(boost::json::array{
        entry.raw_text ? boost::json::value(*entry.raw_text) : boost::json::value(nullptr), token_texts(entry.tokens)});
  }
  invalidate_statistics();
  journal({{"op", "retokenize"}, {"paper_id", paper_id}, {"entries", std::move(retokenized)}});
}

std::vector<BM25Store::Position> BM25Store::positions_by_chunk_id(std::int32_t paper) const {
  std::vector<Position> positions;
  for (Position pos : paper_positions_[paper_index(paper)])
    if (entry_paper_[pos] == paper) positions.push_back(pos);
  // Ids compare as bytes, so "c10" comes before "c2". The stable sort leaves entries sharing an id
  // in index order, which makes the result fully determined.
  std::stable_sort(positions.begin(), positions.end(),
                   [&](Position a, Position b) { return entries_[a].chunk_id < entries_[b].chunk_id; });
  return positions;
}

void BM25Store::retokenize(Position pos, std::string text) {
  std::vector<TermId> tokens;
  for_each_bm25_token(text, [&](std::string_view token) { tokens.push_back(intern(token)); });
  std::optional<std::string> raw_text;
  if (text != entries_[pos].content) raw_text = std::move(text);
  set_tokens(pos, std::move(raw_text), std::move(tokens));
}

void BM25Store::set_tokens(Position pos, std::optional<std::string> raw_text, std::vector<TermId> tokens) {
  // Set before index_entry() so that it doesn't append to an order that is about to be rebuilt.
  // The cached average is left to the caller to drop.
  term_order_stale_ = true;
  unindex_entry(pos);
  entries_[pos].tokens = std::move(tokens);
  entries_[pos].raw_text = std::move(raw_text);
  index_entry(pos);
}

std::size_t BM25Store::count() const {
  std::shared_lock lock(mutex_);
  return live_entries_;
}

// Returns copies, so the result stays usable after the lock is released and the index changes.
std::vector<BM25EntryView> BM25Store::entries() const {
  std::shared_lock lock(mutex_);
  std::vector<BM25EntryView> out;
  out.reserve(live_entries_);
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    if (entry_paper_[pos] == kDeleted) continue;
    const Entry& entry = entries_[pos];
    BM25EntryView view{std::string(entry.chunk_id),
                       entry.raw_text ? *entry.raw_text : std::string(entry.content),
                       {},
                       std::string(entry.content)};
    for (TermId term : entry.tokens) view.tokens.push_back(terms_.text(term));
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<std::string> BM25Store::chunk_ids() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(live_entries_);
  for (Position pos = 0; pos < entries_.size(); ++pos)
    if (entry_paper_[pos] != kDeleted) out.emplace_back(entries_[pos].chunk_id);
  return out;
}

KeywordHoldings BM25Store::holdings() const {
  std::shared_lock lock(mutex_);
  std::unordered_map<std::string_view, std::int64_t> holders;
  holders.reserve(live_entries_);
  // Paper ids are held once by the map, so their addresses stand for them.
  std::unordered_map<const std::string*, std::int64_t> ids_by_paper;
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    if (entry_paper_[pos] == kDeleted) continue;
    const std::string_view chunk_id = entries_[pos].chunk_id;
    // An id held several times counts once for its paper; the further copies only raise the number
    // reported in repeated.
    if (++holders[chunk_id] > 1) continue;
    if (const std::string* paper_id = chunk_paper_map_.find(chunk_id)) ++ids_by_paper[paper_id];
  }
  KeywordHoldings out;
  for (const auto& [paper_id, count] : ids_by_paper) out.ids_by_paper[*paper_id] += count;
  for (const auto& [chunk_id, held] : holders) {
    if (held > 1) out.repeated.emplace_back(chunk_id, held);
  }
  // The hash map has no fixed order, so sorting makes the report the same for the same holdings.
  std::sort(out.repeated.begin(), out.repeated.end());
  return out;
}

ChunkPaperPairs BM25Store::chunk_paper_map() const {
  std::shared_lock lock(mutex_);
  ChunkPaperPairs out;
  chunk_paper_map_.for_each(
      [&](const std::string& chunk_id, const std::string& paper_id) { out.emplace_back(chunk_id, paper_id); });
  return out;
}

double BM25Store::average_idf() const {
  // Queries hold only the shared lock, so several may arrive here at once; this second mutex lets
  // one of them rebuild the order and fill the cache.
  std::lock_guard guard(derived_mutex_);
  if (average_idf_) return *average_idf_;
  if (term_order_stale_) {
    term_order_.clear();
    std::vector<char> seen(terms_.size(), 0);
    // Yields the same first-appearance order that index_entry() maintains. Floating-point sums
    // depend on the order of their parts, so another order could change the last bits of the
    // average.
    for (Position pos = 0; pos < entries_.size(); ++pos) {
      if (entry_paper_[pos] == kDeleted) continue;
      for (TermId term : entries_[pos].tokens) {
        if (seen[term]) continue;
        seen[term] = 1;
        term_order_.push_back(term);
      }
    }
    term_order_stale_ = false;
  }
  // Most terms share a few small document frequencies: their IDF is computed once.
  constexpr std::uint32_t kCached = 4096;
  // NaN marks a frequency not yet computed. No frequency exceeds live_entries_, so in a small
  // index the table covers them all.
  std::vector<double> by_frequency(std::min<std::size_t>(kCached, live_entries_ + 1),
                                   std::numeric_limits<double>::quiet_NaN());
  double sum = 0;
  for (TermId term : term_order_) {
    const std::uint32_t frequency = document_frequency_[term];
    if (frequency < by_frequency.size()) {
      double& cached = by_frequency[frequency];
      if (std::isnan(cached)) cached = raw_idf(live_entries_, frequency);
      sum += cached;
    } else {
      sum += raw_idf(live_entries_, frequency);
    }
  }
  // term_order_ must not be empty here; query_terms() asks only about terms that a live entry
  // holds.
  average_idf_ = sum / static_cast<double>(term_order_.size());
  return *average_idf_;
}

double BM25Store::idf(TermId term) const {
  const double value = raw_idf(live_entries_, document_frequency_[term]);
  // With 10 entries, a term in 8 has a raw IDF of about -1.22; if the average is 2.0 it gets 0.5
  // instead. The average includes negative values and can itself be negative, so scores below 0
  // remain possible.
  return value < 0 ? kEpsilon * average_idf() : value;
}

void BM25Store::walk_allowed_positions(const std::vector<char>& allowed,
                                       const std::function<bool(Position)>& visit) const {
  // Each paper's positions ascend: a merge of the allowed papers' lists yields index order.
  struct Cursor {
    const Position* at;
    const Position* end;
  };
  // The standard heap puts the largest on top, so the reversed comparison brings up the lowest
  // position: lists 0, 4 and 1, 2 are visited as 0, 1, 2, 4.
  const auto later = [](const Cursor& a, const Cursor& b) { return *a.at > *b.at; };
  std::vector<Cursor> heads;
  for (std::size_t slot = 0; slot < allowed.size(); ++slot) {
    const auto& positions = paper_positions_[slot];
    if (allowed[slot] && !positions.empty())
      heads.push_back(Cursor{positions.data(), positions.data() + positions.size()});
  }
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    Cursor& head = heads.back();
    if (!visit(*head.at)) return;
    // pop_heap has moved the chosen cursor to the back, outside the heap, where it can be advanced
    // before it is pushed again or dropped.
    if (++head.at == head.end) {
      heads.pop_back();
    } else {
      std::push_heap(heads.begin(), heads.end(), later);
    }
  }
}

// An empty list means no filter, while an empty id in the list admits chunks of no paper. Unknown
// ids are ignored, so a list of only unknown ids leaves no candidates.
BM25Store::QueryScope BM25Store::scope_of(const std::vector<std::string>& paper_ids) const {
  QueryScope scope;
  scope.filtered = !paper_ids.empty();
  scope.candidates = live_entries_;
  if (!scope.filtered) return scope;
  scope.allowed.assign(paper_names_.size() + 1, 0);
  for (const auto& paper_id : paper_ids) {
    if (paper_id.empty()) scope.allowed[0] = 1;
    if (const auto found = paper_slots_.find(paper_id); found != paper_slots_.end())
      scope.allowed[static_cast<std::size_t>(found->second) + 1] = 1;
  }
  // Counted from the flags, not from paper_ids, so an id given twice counts once.
  scope.candidates = 0;
  for (std::size_t slot = 0; slot < scope.allowed.size(); ++slot)
    if (scope.allowed[slot]) scope.candidates += paper_live_entries_[slot];
  return scope;
}

bool BM25Store::QueryScope::allows(std::int32_t paper) const {
  // kDeleted is ruled out first, as it stands for no row of the allowed table.
  return paper != kDeleted && (!filtered || allowed[paper_index(paper)]);
}

// Lists each scoring term once and each query token as an index into that list, or -1. Tokens a,
// x, a, b with x unknown give terms a, b and occurrences 0, -1, 0, 1, so a repeated word counts
// twice.
BM25Store::QueryTerms BM25Store::query_terms(std::string_view query) const {
  QueryTerms found_terms;
  std::vector<QueryTerm>& terms = found_terms.terms;
  for_each_bm25_token(query, [&](std::string_view token) {
    const std::optional<TermId> found = terms_.find(token);
    int index = -1;
    if (found && document_frequency_[*found] > 0) {
      const TermId term = *found;
      const auto known = std::find_if(terms.begin(), terms.end(), [&](const QueryTerm& t) { return t.term == term; });
      if (known != terms.end()) {
        index = static_cast<int>(known - terms.begin());
      } else {
        const double value = idf(term);
        if (value != 0) {
          terms.push_back(QueryTerm{term, value});
          index = static_cast<int>(terms.size() - 1);
        }
      }
    }
    found_terms.occurrences.push_back(index);
  });
  return found_terms;
}

void BM25Store::sum_scores(const QueryTerms& query_terms, ReachedScores& sums) const {
  // Term at a time: each occurrence of a scoring term, in query order, adds its part to the sum
  // of every entry in its postings, so each entry sums its parts in the order scoring it alone
  // would; the long postings of common words are read straight through. Only the entries the
  // postings reach hold a sum; every other entry scores 0.
  std::size_t reach = 0;
  // An upper limit on the entries reached, since one that holds several terms is counted for each.
  for (const QueryTerm& term : query_terms.terms) reach += postings_[term.term].size();
  sums.reset(reach);
  // Both totals must be above 0, which query() checks before it comes here.
  const double average_length = static_cast<double>(total_tokens_) / static_cast<double>(live_entries_);
  for (int index : query_terms.occurrences) {
    if (index < 0) continue;
    const QueryTerm& term = query_terms.terms[static_cast<std::size_t>(index)];
    const std::vector<Posting>& postings = postings_[term.term];
    for (std::size_t i = 0; i < postings.size(); ++i) {
      // The lengths are read in an order of their own: asking for them early overlaps the waits.
      if (i + kLengthPrefetch < postings.size())
        __builtin_prefetch(&entry_length_[postings[i + kLengthPrefetch].position]);
      const Posting& posting = postings[i];
      if (posting.frequency == 0) continue;
      const double f = posting.frequency;
      const double length = static_cast<double>(entry_length_[posting.position]);
      // At average length norm is 1.5, so one occurrence adds the plain IDF and three add 1.67
      // times it. At twice that length norm is 2.625 and one occurrence adds about 0.69 times the
      // IDF.
      const double norm = kK1 * (1 - kB + kB * length / average_length);
      sums.add(posting.position, term.idf * (f * (kK1 + 1) / (f + norm)));
    }
  }
}

// Lists positive scores, then zeros, then negatives. Scores 0, 1.2, -0.3, 0, 1.2 at positions 0 to
// 4 with wanted 4 give 1, 4, 0, 3. wanted must not exceed the scope's candidates.
std::vector<BM25Hit> BM25Store::ranked_hits(const ReachedScores& sums, const QueryScope& scope,
                                            std::size_t wanted) const {
  struct Scored {
    Position position;
    double score;
  };
  // Ties go to the lower position, so the order never depends on how the sums are walked.
  const auto better = [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  };
  std::vector<BM25Hit> out;
  out.reserve(wanted);
  // Adds the best reached entries scoring above (or below) 0 until `wanted` are out, best first.
  const auto take = [&](bool above_zero) {
    BestOf<Scored, decltype(better)> best(wanted - out.size(), better);
    sums.for_each([&](Position pos, double score) {
      if (score == 0 || (score > 0) != above_zero) return;
      const Scored entry{pos, score};
      // Whether the entry may be listed is asked last: its paper is a read far from the others.
      if ((!best.full() || better(entry, best.worst())) && scope.allows(entry_paper_[pos])) best.offer(entry);
    });
    for (const Scored& entry : std::move(best).sorted())
      out.push_back(BM25Hit{std::string(entries_[entry.position].chunk_id), entry.score});
  };
  take(true);
  // Entries that score 0 follow in index order: the walk stops once the answer is full, so it
  // passes at most the entries that scored otherwise besides the ones it adds.
  if (out.size() < wanted) {
    const auto add_zero = [&](Position pos) {
      // Covers entries no posting reached as well as those whose parts cancelled out to 0, which
      // take() leaves out.
      if (entry_paper_[pos] != kDeleted && sums.sum(pos) == 0)
        out.push_back(BM25Hit{std::string(entries_[pos].chunk_id), 0.0});
      return out.size() < wanted;
    };
    if (scope.filtered) {
      walk_allowed_positions(scope.allowed, add_zero);
    } else {
      for (Position pos = 0; pos < entries_.size() && add_zero(pos); ++pos) {}
    }
  }
  if (out.size() < wanted) take(false);
  return out;
}

std::vector<BM25Hit> BM25Store::query(std::string_view query, int top_k,
                                      const std::vector<std::string>& paper_ids) const {
  std::shared_lock lock(mutex_);
  // Without live entries or tokens the average length can't be computed. A query whose words are
  // all unknown does go on, and gets entries scoring 0 in index order.
  if (live_entries_ == 0 || total_tokens_ == 0 || utf8::trim(query).empty()) return {};
  const QueryScope scope = scope_of(paper_ids);
  const std::size_t wanted = slice_length(top_k, scope.candidates);
  if (wanted == 0) return {};
  // Each thread reuses its own buffer between queries; sum_scores() resets it before use, so
  // nothing carries over.
  thread_local ReachedScores sums;
  sum_scores(query_terms(query), sums);
  return ranked_hits(sums, scope, wanted);
}

}  // namespace rag
