/*
 * Keeps blobs in one SQLite table where each row carries a use stamp and its size. get() raises
 * the stamps of the rows it finds, put() writes rows with a fresh stamp and then evicts from the
 * lowest stamp up, and triggers keep the running size that eviction reads. Each of these runs in
 * one transaction under mutex_. Errors inside them are logged and swallowed, while errors in the
 * constructor reach the caller.
 */
#include "stores/caches/lru_blob_store.hpp"

#include "base/crash_point.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"

#include <utility>

namespace rag {
namespace {

// The stored bytes are kept in totals by triggers, in the same transaction as the entries, so
// that the limit is checked without summing every entry.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entries (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL,
    owner TEXT NOT NULL DEFAULT '',
    bytes INTEGER NOT NULL,
    used INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entries_used ON entries(used);
CREATE INDEX IF NOT EXISTS idx_entries_owner ON entries(owner);
CREATE TABLE IF NOT EXISTS totals (id INTEGER PRIMARY KEY CHECK (id = 1), bytes INTEGER NOT NULL);
INSERT OR IGNORE INTO totals (id, bytes) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS entries_added AFTER INSERT ON entries
    BEGIN UPDATE totals SET bytes = bytes + NEW.bytes; END;
CREATE TRIGGER IF NOT EXISTS entries_removed AFTER DELETE ON entries
    BEGIN UPDATE totals SET bytes = bytes - OLD.bytes; END;
CREATE TRIGGER IF NOT EXISTS entries_resized AFTER UPDATE OF bytes ON entries
    BEGIN UPDATE totals SET bytes = bytes - OLD.bytes + NEW.bytes; END;
)sql";

// SQLite creates a missing file but not its missing directories. A bare file name has no parent,
// so nothing is created for it.
const std::filesystem::path& with_parent_directory(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  return path;
}

//! The use stamp that makes entries the most recently used: one above every stamp given so far.
std::int64_t next_use(SqliteConnection& connection) {
  return connection.query_one("SELECT COALESCE(MAX(used), 0) + 1 AS next FROM entries")->at("next").as_int64();
}

std::int64_t stored_bytes(SqliteConnection& connection) {
  return connection.query_one("SELECT bytes FROM totals WHERE id = 1")->at("bytes").as_int64();
}

//! Removes the least recently used entries until at most max_bytes are stored.
void evict(SqliteConnection& connection, std::uint64_t max_bytes) {
  // With 130 bytes stored and a limit of 100 the excess is 30; if the two oldest entries hold 20
  // each, it falls to 10 and then to -10, so both go and 90 bytes remain. An entry larger than the
  // limit by itself is removed too, after all the others.
  std::int64_t excess = stored_bytes(connection) - static_cast<std::int64_t>(max_bytes);
  if (excess <= 0) return;
  std::vector<std::string> oldest;
  {
    // Entries of one put share a stamp, so rowid settles their order. The keys are collected first
    // and the scan is closed before the deletes, so no row is removed under an open cursor.
    auto scan = connection.prepare("SELECT key, bytes FROM entries ORDER BY used, rowid");
    while (excess > 0 && scan.step()) {
      oldest.push_back(scan.column_text(0));
      excess -= scan.column_int64(1);
    }
  }
  auto remove = connection.prepare("DELETE FROM entries WHERE key = ?");
  for (const std::string& key : oldest) {
    remove.bind(1, key);
    remove.run();
    remove.reset();
  }
}

}  // namespace

// Members are initialised in the order of their declaration: name_ has to stay above
// crash_point_name_, which is built from it.
LruBlobStore::LruBlobStore(const std::filesystem::path& db_path, std::uint64_t max_bytes, std::string name,
                           metrics::CacheMetrics metrics)
    : max_bytes_(max_bytes),
      name_(std::move(name)),
      crash_point_name_(name_ + ".stored"),
      connection_(with_parent_directory(db_path)),
      metrics_(std::move(metrics)) {
  connection_.exec_script("PRAGMA journal_mode=WAL");
  // In WAL mode a commit is still atomic without a sync; a power cut may only lose the latest.
  connection_.exec_script("PRAGMA synchronous=NORMAL");
  // Every statement tolerates an existing database, so reopening keeps the entries and their
  // total.
  connection_.exec_script(kSchema);
}

// The length prefix keeps the part boundaries: ("ab", "c") is framed as 2:ab1:c and ("a", "bc") as
// 1:a2:bc, while plain joining would give abc for both.
std::string LruBlobStore::key_of(std::initializer_list<std::string_view> parts) {
  std::string framed;
  for (const std::string_view part : parts) {
    framed += std::to_string(part.size());
    framed += ':';
    framed += part;
  }
  return sha256_hex(framed);
}

std::vector<std::optional<std::string>> LruBlobStore::get(std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  std::uint64_t found = 0;
  try {
    std::lock_guard lock(mutex_);
    // A lookup writes as well, since it moves the use stamps, so reading and stamping share one
    // transaction.
    SqliteTransaction transaction(connection_);
    std::vector<std::size_t> hit_positions;
    {
      auto select = connection_.prepare("SELECT value FROM entries WHERE key = ?");
      for (std::size_t i = 0; i < keys.size(); ++i) {
        select.bind(1, keys[i]);
        if (select.step()) {
          values[i] = select.column_blob(0);
          hit_positions.push_back(i);
        }
        select.reset();
      }
    }
    if (!hit_positions.empty()) {
      // All hits of one call get the same stamp: if the highest so far is 7, each of them gets 8.
      const std::int64_t use = next_use(connection_);
      auto touch = connection_.prepare("UPDATE entries SET used = ? WHERE key = ?");
      touch.bind(1, use);
      for (const std::size_t i : hit_positions) {
        touch.bind(2, keys[i]);
        touch.run();
        touch.reset();
      }
    }
    transaction.commit();
    found = hit_positions.size();
  } catch (const std::exception& e) {
    log::larkspur().warn("缓存 {} 读取失败, 视为未命中: {}", name_, e.what());
    // Values may already be partly filled when an error comes, for example from the commit. They
    // are all dropped so that the result agrees with the counts below.
    values.assign(keys.size(), std::nullopt);
    found = 0;
  }
  hits_ += found;
  misses_ += keys.size() - found;
  metrics_.record_lookups(found, keys.size() - found);
  return values;
}

void LruBlobStore::put(std::span<const Entry> entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mutex_);
  try {
    SqliteTransaction transaction(connection_);
    const std::int64_t use = next_use(connection_);
    {
      // The upsert changes a stored row in place, so entries_resized corrects the total: 40 bytes
      // replaced by 55 add 15. INSERT OR REPLACE would by default delete the old row without
      // firing entries_removed, and the total would drift. A key given twice in one call keeps its
      // last value.
      auto insert = connection_.prepare(
          "INSERT INTO entries (key, value, owner, bytes, used) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, owner = excluded.owner, "
          "bytes = excluded.bytes, used = excluded.used");
      for (const Entry& entry : entries) {
        // The size counts the texts and the value but not SQLite's own overhead, so the file can
        // grow beyond max_bytes_.
        const auto bytes = static_cast<std::int64_t>(entry.key.size() + entry.value.size() + entry.owner.size());
        const SqlValue row[] = {entry.key, SqlBlob{entry.value}, entry.owner, bytes, use};
        insert.bind_all(row);
        insert.run();
        insert.reset();
      }
    }
    // Runs before the commit, so that the new entries and the removals they cause become visible
    // together.
    evict(connection_, max_bytes_);
    transaction.commit();
  } catch (const std::exception& e) {
    log::larkspur().warn("缓存 {} 写入失败, 本次结果不保留: {}", name_, e.what());
    return;
  }
  // Still under mutex_, which was taken outside the try block; a failed put has returned before
  // this point.
  crash_point(crash_point_name_);
}

// Goes by exact match, so an empty owner removes the entries stored without one. The delete
// trigger lowers the total by itself.
void LruBlobStore::remove_owner(const std::string& owner) {
  try {
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(connection_);
    connection_.execute("DELETE FROM entries WHERE owner = ?", {owner});
    transaction.commit();
  } catch (const std::exception& e) {
    log::larkspur().warn("缓存 {} 删除失败(条目留待淘汰): {}", name_, e.what());
  }
}

}  // namespace rag
