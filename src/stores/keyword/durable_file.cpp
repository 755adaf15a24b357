/*
 * Collects text in a buffer and writes it to a descriptor in large pieces. Callers append to
 * buffer(), call maybe_flush as they go and end with finish, which alone syncs the data. A writer
 * destroyed before that closes its descriptor and drops what is still buffered.
 */
#include "stores/keyword/durable_file.hpp"

#include "base/digest.hpp"
#include "base/errno_error.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace rag {
namespace {

constexpr std::size_t kFlushBytes = 1u << 20;

}  // namespace

DurableWriter::DurableWriter(const std::filesystem::path& path, std::optional<std::uint64_t> keep_bytes, Sha256* digest)
    : path_(path), digest_(digest) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep_bytes ? 0 : O_TRUNC), 0644);
  if (fd_ < 0) throw_errno("cannot write " + path.string());
  if (keep_bytes) {
    if (::ftruncate(fd_, static_cast<off_t>(*keep_bytes)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(*keep_bytes), SEEK_SET) < 0) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here;
      // errno is saved because close may change it.
      const int error = errno;
      ::close(fd_);
      errno = error;
      throw_errno("cannot write " + path.string());
    }
    size_ = *keep_bytes;
  }
}

DurableWriter::~DurableWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void DurableWriter::maybe_flush() {
  if (buffer_.size() >= kFlushBytes) flush();
}

void DurableWriter::finish() {
  flush();
  if (::fdatasync(fd_) != 0) throw_errno("cannot sync " + path_.string());
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the descriptor again if this
  // one fails.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno("cannot close " + path_.string());
}

void DurableWriter::flush() {
  // The digest covers only bytes that pass through the buffer, not those kept from an existing
  // file.
  if (digest_) digest_->update(buffer_);
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done.
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + path_.string());
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += buffer_.size();
  buffer_.clear();
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace rag
