// Saving and loading of BM25Store: bm25_data.json, read in one streaming pass and written
// through a temporary file and one atomic rename, and the journal of the changes since.
#include "stores/keyword/bm25_store.hpp"

#include "base/crash_point.hpp"
#include "base/digest.hpp"
#include "base/file_copy.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"
#include "stores/keyword/bm25_file_reader.hpp"
#include "stores/keyword/bm25_journal.hpp"
#include "stores/keyword/durable_file.hpp"

#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

namespace rag {
namespace {

// The temporary file sits in the same directory as the index file, because a rename is atomic only
// within one filesystem.
constexpr const char* kTempName = "_bm25_data.tmp";

// The result refers into record, so the record must outlive its use. A missing key and a value of
// another type fail alike.
const boost::json::array& array_at(const boost::json::object& record, const char* key) {
  const auto* value = record.if_contains(key);
  if (!value || !value->is_array())
    throw std::runtime_error(std::string("journal record lacks the list '") + key + "'");
  return value->get_array();
}

std::string text_at(const boost::json::value& value) { return std::string(value.as_string()); }

// Null stands for an entry whose tokenized text is its content, the case where Entry::raw_text
// stays empty.
std::optional<std::string> optional_text(const boost::json::value& value) {
  if (value.is_null()) return std::nullopt;
  return text_at(value);
}

}  // namespace

void BM25Store::load() {
  const auto base = file_path();
  const auto journal_file = journal_path();
  const bool has_base = std::filesystem::exists(base);
  // A journal alone is enough to go on: data then stays empty and the records are replayed onto an
  // empty index.
  if (!has_base && !std::filesystem::exists(journal_file)) return;
  // Read everything before touching the index, so that a malformed file changes nothing.
  BM25FileData data;
  if (has_base) data = read_bm25_file(base);
  const BM25JournalRead journal = read_bm25_journal(journal_file, base);

  // persist and fold hold mutex_ shared while they use the byte counts and the queue, so the
  // exclusive lock also covers the assignments at the end.
  std::unique_lock lock(mutex_);
  const std::uint64_t base_bytes = data.bytes;
  install(std::move(data));
  for (const auto& record : journal.records) replay(record);
  // Compaction runs once, after the last record, since records may delete entries that earlier
  // ones added.
  compact();
  base_bytes_ = base_bytes;
  // Only whole records count. The next append starts at this offset, so it does not land behind a
  // record that was cut short.
  journal_bytes_ = journal.valid_bytes;
  pending_journal_.clear();
  full_save_pending_ = false;
}

void BM25Store::install(BM25FileData&& data) {
  clear_locked();
  terms_ = std::move(data.terms);
  const std::size_t term_count = terms_.size();
  postings_.resize(term_count);
  document_frequency_.assign(term_count, 0);
  scratch_counts_.assign(term_count, 0);
  chunk_paper_map_ = std::move(data.chunk_papers);
  // The entries built below hold string_views into this arena, so the store has to take it over
  // along with them.
  texts_ = std::move(data.texts);
  const std::size_t n = data.chunk_ids.size();
  entries_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The lists run in parallel: index i in each of them describes the same entry. The raw text
    // serves as content unless the file gives a separate one.
    Entry entry{data.chunk_ids[i], data.raw_texts[i], std::nullopt, std::move(data.tokens[i])};
    if (data.contents[i]) {
      entry.content = *data.contents[i];
      entry.raw_text = std::string(data.raw_texts[i]);
    }
    entries_.push_back(std::move(entry));
  }
  entry_length_.assign(n, 0);
  entry_paper_.reserve(n);

  // The postings and the entries' papers are built at once: both only read the entries, and
  // each writes members of its own.
  std::exception_ptr postings_failure;
  // An exception leaving a thread would end the process, so it is kept and rethrown here once the
  // join makes it safe to read. If place_entry throws first, the jthread joins as it is destroyed.
  std::jthread postings([&] {
    try {
      index_loaded_entries();
    } catch (...) {
      postings_failure = std::current_exception();
    }
  });
  for (Position pos = 0; pos < n; ++pos) place_entry(pos);
  postings.join();
  if (postings_failure) std::rethrow_exception(postings_failure);
}

void BM25Store::index_loaded_entries() {
  // Every posting list gets its final size at once: the entries that hold the term.
  constexpr auto kNone = std::numeric_limits<std::uint32_t>::max();
  // Holds the last entry counted per term, so repeats within an entry count once. With tokens [a,
  // b, a] in entry 0 and [a] in entry 1, holders becomes a = 2 and b = 1. The start value must
  // differ from position 0, or the first entry would be passed over.
  std::vector<std::uint32_t> last_entry(terms_.size(), kNone);
  std::vector<std::uint32_t> holders(terms_.size(), 0);
  for (Position pos = 0; pos < entries_.size(); ++pos) {
    for (TermId term : entries_[pos].tokens) {
      if (last_entry[term] == pos) continue;
      last_entry[term] = pos;
      ++holders[term];
    }
  }
  for (std::size_t term = 0; term < holders.size(); ++term) postings_[term].reserve(holders[term]);
  for (Position pos = 0; pos < entries_.size(); ++pos) index_entry(pos);
}

// Applies one change to the index as the records before it left it, so records must come in the
// order they were written. Nothing is queued for the journal here, as the changes are in it
// already.
void BM25Store::replay(const boost::json::object& record) {
  const std::string op = text_at(record.at("op"));
  if (op == "add") {
    ChunkPaperPairs mappings;
    for (const auto& pair : array_at(record, "map")) {
      const auto& items = pair.as_array();
      mappings.emplace_back(text_at(items.at(0)), text_at(items.at(1)));
    }
    // Mappings go in before the entries, so the chunk ids are mapped by the time append_entry
    // takes them.
    apply_mappings(mappings);
    for (const auto& value : array_at(record, "entries")) {
      const auto& items = value.as_array();
      // An entry is listed as chunk id, raw text or null, tokens, content.
      Entry entry{
          texts_.store(items.at(0).as_string()), texts_.store(items.at(3).as_string()), optional_text(items.at(1)), {}};
      for (const auto& token : items.at(2).as_array()) entry.tokens.push_back(intern(token.as_string()));
      append_entry(std::move(entry));
    }
    invalidate_statistics();
  } else if (op == "delete") {
    delete_locked(text_at(record.at("paper_id")));
  } else if (op == "retokenize") {
    const auto found = paper_slots_.find(text_at(record.at("paper_id")));
    const auto& entries = array_at(record, "entries");
    // The record carries no chunk ids: its items pair up with the paper's live entries in chunk id
    // order, the first with the smallest id. Equal counts are therefore required, and an unknown
    // paper passes only with an empty list.
    const std::vector<Position> positions =
        found == paper_slots_.end() ? std::vector<Position>{} : positions_by_chunk_id(found->second);
    if (positions.size() != entries.size())
      throw std::runtime_error("journal record re-forms entries the index does not hold");
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const auto& items = entries[i].as_array();
      std::vector<TermId> tokens;
      for (const auto& token : items.at(1).as_array()) tokens.push_back(intern(token.as_string()));
      set_tokens(positions[i], optional_text(items.at(0)), std::move(tokens));
    }
    invalidate_statistics();
  } else if (op == "remove_repeated") {
    // The record names no entries; the repeats are found anew from the index state at this point.
    remove_repeated_locked();
  } else {
    throw std::runtime_error("journal record of unknown kind '" + op + "'");
  }
}

void BM25Store::journal(const boost::json::object& record) { pending_journal_ += bm25_journal_line(record); }

// Records carry token texts, not ids, because replay interns them again and may give them other
// ids.
boost::json::array BM25Store::token_texts(const std::vector<TermId>& tokens) const {
  boost::json::array out;
  out.reserve(tokens.size());
  for (TermId term : tokens) out.emplace_back(terms_.text(term));
  return out;
}

void BM25Store::persist() {
  std::lock_guard persist_guard(persist_mutex_);
  std::shared_lock lock(mutex_);
  if (full_save_pending_) {
    fold_locked();
    return;
  }
  if (!pending_journal_.empty()) {
    std::filesystem::create_directories(persist_dir_);
    crash_point("keywords.journal.before_append");
    // Writing starts after the last whole record, and size() afterwards includes what was there
    // before.
    DurableWriter writer(journal_path(), journal_bytes_);
    writer.buffer() = std::move(pending_journal_);
    pending_journal_.clear();
    writer.finish();
    journal_bytes_ = writer.size();
  }
  // This check runs even when nothing was queued, so a later persist tries again after a
  // background fold that failed.
  const bool has_file = std::filesystem::exists(file_path());
  if (has_file && static_cast<double>(journal_bytes_) <= fold_share_ * static_cast<double>(base_bytes_)) return;
  // With the defaults, an 8 MiB file and a 3 MiB journal fold here: 3 exceeds 2, and 11 is within
  // 16. A 40 MiB file with an 11 MiB journal exceeds its share of 10 but totals 51, so it folds in
  // the background.
  if (!has_file || base_bytes_ + journal_bytes_ <= inline_fold_bytes_) {
    fold_locked();
  } else {
    start_background_fold();
  }
}

void BM25Store::fold() {
  std::lock_guard persist_guard(persist_mutex_);
  std::shared_lock lock(mutex_);
  if (full_save_pending_ || journal_bytes_ > 0 || !pending_journal_.empty()) fold_locked();
}

WriteHold BM25Store::hold_writes() {
  // Saves first, as a save takes them: a save waiting for the changes never holds them back.
  std::unique_lock saves(persist_mutex_);
  return WriteHold(std::pair(std::move(saves), std::shared_lock(mutex_)));
}

void BM25Store::copy_to(const std::filesystem::path& dest_dir, const WriteHold& /*held*/) const {
  std::filesystem::create_directories(dest_dir);
  const auto dest_file = dest_dir / file_path().filename();
  // In both cases the files on disk cannot serve as a base for the queued changes, so the copy is
  // written from memory.
  if (full_save_pending_ || !std::filesystem::exists(file_path())) {
    DurableWriter writer(dest_file);
    write_index_file(writer);
    writer.finish();
    return;
  }
  copy_file_synced(file_path(), dest_file);
  if (journal_bytes_ == 0 && pending_journal_.empty()) return;
  const auto dest_journal = dest_dir / journal_path().filename();
  // A record cut short after the whole ones, a save a crash cut off, is left out.
  if (journal_bytes_ > 0) copy_file_synced(journal_path(), dest_journal, journal_bytes_);
  DurableWriter writer(dest_journal, journal_bytes_);
  // The queue is copied, not moved: this store still has to save these changes itself.
  writer.buffer() = pending_journal_;
  writer.finish();
}

void BM25Store::start_background_fold() {
  // At most one background fold runs at a time; a request made meanwhile is dropped, and a later
  // persist checks the sizes again.
  if (folding_.exchange(true)) return;
  // The caller holds persist_mutex_, which fold() needs. Joining cannot deadlock, because folding_
  // turns false only after fold() has returned and let go of it.
  if (fold_thread_.joinable()) fold_thread_.join();
  fold_thread_ = std::thread([this] {
    try {
      fold();
    } catch (const std::exception& e) {
      log::larkspur().warn("BM25 日志合并失败(稍后重试): {}", e.what());
    }
    folding_.store(false);
  });
}

// Expects persist_mutex_ and mutex_ (shared) held. Queued changes need no append first, since the
// file is written from memory and holds them already.
void BM25Store::fold_locked() {
  std::filesystem::create_directories(persist_dir_);
  const auto temp = persist_dir_ / kTempName;
  Sha256 digest;
  DurableWriter writer(temp, std::nullopt, &digest);
  write_index_file(writer);
  writer.finish();

  // The journal learns which file holds its changes before that file takes its place.
  const bool has_journal = std::filesystem::exists(journal_path());
  if (has_journal) {
    // journal_bytes_ does not count this mark, so if the rename fails the next append starts where
    // the mark began.
    DurableWriter mark(journal_path(), journal_bytes_);
    mark.buffer() = bm25_journal_line(bm25_fold_record(writer.size(), digest.hex()));
    mark.finish();
  }
  crash_point("keywords.fold.before_rename");
  std::filesystem::rename(temp, file_path());
  // The rename must be on disk before the journal goes; otherwise a crash could leave the old file
  // without the changes made since.
  sync_directory(persist_dir_);
  crash_point("keywords.fold.before_journal_removal");
  if (has_journal) {
    std::filesystem::remove(journal_path());
    sync_directory(persist_dir_);
  }
  // The counts and the queue change only after every step has succeeded.
  base_bytes_ = writer.size();
  journal_bytes_ = 0;
  pending_journal_.clear();
  full_save_pending_ = false;
}

void BM25Store::write_index_file(DurableWriter& writer) const {
  std::string& out = writer.buffer();
  // Each list skips the same deleted entries in the same order, so equal indexes describe one
  // entry, as install relies on. Flushing after each item keeps the buffer from growing to the
  // size of the file.
  const auto list = [&](const char* key, bool first, auto&& write_item) {
    if (!first) out += ", ";
    out += '"';
    out += key;
    out += "\": [";
    bool first_item = true;
    for (Position pos = 0; pos < entries_.size(); ++pos) {
      if (entry_paper_[pos] == kDeleted) continue;
      if (!first_item) out += ", ";
      first_item = false;
      write_item(entries_[pos]);
      writer.maybe_flush();
    }
    out += ']';
  };
  out += '{';
  list("chunk_ids", true, [&](const Entry& e) { pyjson::append_string(out, e.chunk_id, false); });
  // This reverses install: without a raw text of its own, the entry's content is its tokenized
  // text.
  list("raw_corpus", false, [&](const Entry& e) {
    pyjson::append_string(out, e.raw_text ? std::string_view(*e.raw_text) : e.content, false);
  });
  // The token lists are most of the file and repeat a small vocabulary: each term is escaped
  // once, when first written.
  std::vector<std::string> quoted_terms(terms_.size());
  list("corpus", false, [&](const Entry& e) {
    out += '[';
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
      if (i) out += ", ";
      std::string& quoted = quoted_terms[e.tokens[i]];
      // Empty means not written yet; even an empty term is no longer empty once quoted.
      if (quoted.empty()) pyjson::append_string(quoted, terms_.text(e.tokens[i]), false);
      out += quoted;
    }
    out += ']';
  });
  list("chunk_contents", false, [&](const Entry& e) { pyjson::append_string(out, e.content, false); });
  out += ", \"chunk_paper_map\": {";
  bool first = true;
  // The map is written in its own saved order and independently of the entries.
  chunk_paper_map_.for_each([&](const std::string& chunk_id, const std::string& paper_id) {
    if (!first) out += ", ";
    first = false;
    pyjson::append_string(out, chunk_id, false);
    out += ": ";
    pyjson::append_string(out, paper_id, false);
    writer.maybe_flush();
  });
  out += "}}";
}

}  // namespace rag
