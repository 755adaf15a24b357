// LruBlobStore: byte values under text keys in a SQLite file of their own, kept below a size
// limit by dropping the least recently used entries. Each entry may name an owner, so that the
// entries of one owner can go together. The store of model answers (OCR pages, embeddings) that
// are costly to ask for again: a failure of the store is logged and reads as "not stored", never
// as a failure of its caller.
#pragma once

#include "metrics/cache_metrics.hpp"
#include "stores/sqlite/sqlite_connection.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

class LruBlobStore {
 public:
  struct Entry {
    std::string key;
    std::string value;
    std::string owner;  //!< empty: no owner
  };

  //! Opens (creating when absent) the database file and its tables. name appears in log lines
  //! and in the crash point "<name>.stored" passed after each committed put. Every lookup is
  //! also recorded in metrics. Throws SqliteError when the file cannot be opened.
  LruBlobStore(const std::filesystem::path& db_path, std::uint64_t max_bytes, std::string name,
               metrics::CacheMetrics metrics = {});
  LruBlobStore(const LruBlobStore&) = delete;
  LruBlobStore& operator=(const LruBlobStore&) = delete;

  //! The value of each key (nullopt when not stored), in key order; the found entries become the
  //! most recently used. Counts one hit or one miss per key.
  std::vector<std::optional<std::string>> get(std::span<const std::string> keys);
  //! Stores the entries (replacing a stored key) in one transaction, then drops the least
  //! recently used entries until the stored bytes are within the limit.
  void put(std::span<const Entry> entries);
  //! Removes every entry of the owner.
  void remove_owner(const std::string& owner);

  //! A key naming the parts without ambiguity: the SHA-256 of each part's length and bytes.
  static std::string key_of(std::initializer_list<std::string_view> parts);

  //! Keys found by get since the start.
  std::uint64_t hits() const { return hits_.load(); }
  //! Keys not found by get since the start.
  std::uint64_t misses() const { return misses_.load(); }

 private:
  const std::uint64_t max_bytes_;
  const std::string name_;
  const std::string crash_point_name_;
  //! Serializes every transaction on connection_, so that a crash point after a commit sees
  //! exactly the entries committed so far.
  std::mutex mutex_;
  SqliteConnection connection_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  const metrics::CacheMetrics metrics_;
};

}  // namespace rag
