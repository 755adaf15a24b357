/*
 * Pools connections to one database. A lease takes an idle connection or opens a new one, and the
 * returned pointer's deleter puts it back; a generation number tells the deleter whether close()
 * ran in between.
 */
#include "stores/sqlite/sqlite_readers.hpp"

#include <utility>

namespace rag {

SqliteReaders::SqliteReaders(std::filesystem::path db_path, std::chrono::milliseconds busy_timeout)
    : db_path_(std::move(db_path)), busy_timeout_(busy_timeout) {}

std::shared_ptr<SqliteConnection> SqliteReaders::lease() {
  std::unique_ptr<SqliteConnection> connection;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(pool_->mutex);
    generation = pool_->generation;
    if (!pool_->idle.empty()) {
      connection = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!connection) {
    connection = std::make_unique<SqliteConnection>(db_path_, busy_timeout_);
    connection->exec_script("PRAGMA query_only=ON");
  }
  SqliteConnection* raw = connection.release();
  // The deleter shares ownership of the pool, so a lease may outlive this object. A connection
  // leased at generation 0 and released after one close() finds 1 and is closed instead of kept.
  return std::shared_ptr<SqliteConnection>(raw, [pool = pool_, generation](SqliteConnection* returned) {
    std::unique_ptr<SqliteConnection> owned(returned);
    std::lock_guard guard(pool->mutex);
    if (pool->generation == generation) pool->idle.push_back(std::move(owned));
  });
}

void SqliteReaders::close() {
  // Declared before the guard, so the swapped-out connections close after the mutex is released.
  std::vector<std::unique_ptr<SqliteConnection>> closing;
  std::lock_guard guard(pool_->mutex);
  closing.swap(pool_->idle);
  ++pool_->generation;
}

}  // namespace rag
