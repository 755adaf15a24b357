#include "library/data_dir_lock.hpp"

#include "base/errno_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rag {

// A POSIX record lock over the whole file: the kernel releases it when the process ends, however
// it ends, and F_GETLK names the holder without taking anything.

namespace {

std::filesystem::path lock_file(const std::filesystem::path& data_dir) { return data_dir / "service.lock"; }

struct flock whole_file(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

//! The process holding a write lock on fd's file, or nullopt when none does.
std::optional<long> holder_of(int fd) {
  struct flock probe = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return static_cast<long>(probe.l_pid);
}

//! Closes fd and throws for the errno of the failed call before it.
[[noreturn]] void close_and_throw(int fd, const std::string& what) {
  const int error = errno;
  ::close(fd);
  errno = error;
  throw_errno(what);
}

}  // namespace

DataDirLock::DataDirLock(const std::filesystem::path& data_dir)
    : fd_(::open(lock_file(data_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw_errno("无法打开 " + lock_file(data_dir).string());
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd_, F_SETLK, &lock) != 0) {
    if (errno != EACCES && errno != EAGAIN) close_and_throw(fd_, "无法锁定 " + lock_file(data_dir).string());
    const std::optional<long> pid = holder_of(fd_);
    ::close(fd_);
    throw DataDirBusy("数据目录 " + data_dir.string() + " 正被另一个服务使用 (pid " +
                      (pid ? std::to_string(*pid) : std::string("未知")) + ")");
  }
  // The id is for people looking at the directory; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    close_and_throw(fd_, "无法写入 " + lock_file(data_dir).string());
}

DataDirLock::~DataDirLock() { ::close(fd_); }

std::optional<long> DataDirLock::holder(const std::filesystem::path& data_dir) {
  const int fd = ::open(lock_file(data_dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::optional<long> pid = holder_of(fd);
  ::close(fd);
  return pid;
}

}  // namespace rag
