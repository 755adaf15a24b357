// Read connections of one WAL-mode database, kept for reuse: each reader works on its own
// connection, so it sees only committed rows and never waits on the writer's connection.
#pragma once

#include "stores/sqlite/sqlite_connection.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace rag {

class SqliteReaders {
 public:
  //! Keeps the path; connections are opened when first needed.
  SqliteReaders(std::filesystem::path db_path, std::chrono::milliseconds busy_timeout);

  //! A read-only connection for the caller alone; it goes back to the pool when released.
  std::shared_ptr<SqliteConnection> lease();
  //! Closes the idle connections; connections leased before are closed when released.
  void close();

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<SqliteConnection>> idle;  //!< guarded by mutex
    std::uint64_t generation = 0;                         //!< guarded by mutex; bumped by close()
  };

  const std::filesystem::path db_path_;
  const std::chrono::milliseconds busy_timeout_;
  //! Shared with the leases, which return their connection to it.
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace rag
