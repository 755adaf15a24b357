// The keyword index's journal, bm25_journal.jsonl beside bm25_data.json: one JSON object per
// line for each change made since the file was written, so that saving a change costs the
// change and not the index. A fold writes the whole index to bm25_data.json again; it first
// appends a "fold" record naming the new file's size and SHA-256, so that a journal left
// behind by a crash after the new file took its place is known to be in it already.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rag {

struct BM25JournalRead {
  std::vector<boost::json::object> records;  //!< changes the index file does not hold, in order
  std::uint64_t valid_bytes = 0;             //!< length of the whole lines (a torn last line excluded)
};

//! Reads the journal (absent: nothing) against the index file `base` (may be absent). A last
//! line that is cut short is left out with a warning; any other bad line throws
//! std::runtime_error.
BM25JournalRead read_bm25_journal(const std::filesystem::path& journal, const std::filesystem::path& base);

//! The "fold" record for an index file of that size and SHA-256.
boost::json::object bm25_fold_record(std::uint64_t bytes, const std::string& sha256);

//! One record as its journal line (with the newline).
std::string bm25_journal_line(const boost::json::object& record);

}  // namespace rag
