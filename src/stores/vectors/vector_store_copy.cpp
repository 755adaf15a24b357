// A copy of the store as it stands, taken while its changes are held, for a backup.
#include "base/file_copy.hpp"
#include "stores/sqlite/sqlite_copy.hpp"
#include "stores/vectors/matrix_file.hpp"
#include "stores/vectors/vector_store.hpp"

#include <shared_mutex>

namespace rag {

namespace fs = std::filesystem;

WriteHold VectorStore::hold_writes() {
  ensure_open();
  return WriteHold(std::unique_lock(write_gate_));
}

void VectorStore::copy_to(const fs::path& dest_dir, const WriteHold& /*held*/) {
  std::shared_lock guard(lock_);
  fs::create_directories(dest_dir);
  copy_database(*db_, dest_dir / "vectors.db");
  // Rows past the last one written are zeros the store adds again when it opens a shorter file.
  const std::optional<std::int64_t> dim = stored_dim();
  if (has_matrix_ && dim) copy_file_synced(bin_path(), dest_dir / "vectors.bin", matrix_bytes(stored_next_row(), *dim));
}

}  // namespace rag
