// The exclusive claim of one process on a data directory: the service holds it for its whole
// life so that a second service, or a repair, cannot write the same stores beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace rag {

//! Refusal to take a data directory that another process holds; the message names the
//! directory and the holder's process id.
struct DataDirBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DataDirLock {
 public:
  //! Takes the lock on `data_dir` (its file "service.lock", created when missing) and records
  //! this process's id in it; throws DataDirBusy when another process holds it.
  explicit DataDirLock(const std::filesystem::path& data_dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  //! The id of the process holding the lock on `data_dir`, or nullopt when none does. Takes
  //! nothing; the directory need not exist. Not for the holder itself: closing any descriptor
  //! of the lock file would release its lock.
  static std::optional<long> holder(const std::filesystem::path& data_dir);

 private:
  int fd_;  // open for the lock's whole life; closing it releases the lock
};

}  // namespace rag
