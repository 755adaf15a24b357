/*
 * Does positioned I/O on the matrix file through one descriptor, held from constructor to
 * destructor. Each transfer names its own offset and loops until the whole range is done, so no
 * shared file position is involved. Errors leave through fail as exceptions, and the helpers at
 * the end turn row numbers into byte offsets for read_at.
 */
#include "stores/vectors/matrix_file.hpp"

#include "base/errno_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <system_error>

namespace rag {

static_assert(std::endian::native == std::endian::little, "vectors.bin is read and written as host floats");

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
  throw_errno(std::string(what) + " " + path.string());
}

}  // namespace

MatrixFile::MatrixFile(const std::filesystem::path& path, bool create) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  // A throw here skips the destructor, so ::close never sees the failed descriptor.
  if (fd_ < 0) fail(path_, "open");
}

MatrixFile::~MatrixFile() { ::close(fd_); }

std::uint64_t MatrixFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) fail(path_, "stat");
  return static_cast<std::uint64_t>(info.st_size);
}

void MatrixFile::resize(std::uint64_t bytes) {
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) fail(path_, "resize");
}

void MatrixFile::write_at(std::uint64_t offset, const void* data, std::size_t bytes) {
  const auto* cursor = static_cast<const char*>(data);
  // pwrite may accept only part of the range: if 4096 of 10000 bytes go through, the next pass
  // writes 5904 from offset + 4096.
  while (bytes > 0) {
    const ssize_t written = ::pwrite(fd_, cursor, bytes, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path_, "write");
    }
    cursor += written;
    offset += static_cast<std::uint64_t>(written);
    bytes -= static_cast<std::size_t>(written);
  }
}

void MatrixFile::read_at(std::uint64_t offset, void* data, std::size_t bytes) const {
  auto* cursor = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd_, cursor, bytes, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(path_, "read");
    }
    if (got == 0) {
      // Zero bytes means end of file, which sets no errno, so one is supplied for fail; retrying
      // would loop forever.
      errno = EIO;
      fail(path_, "short read of");
    }
    cursor += got;
    offset += static_cast<std::uint64_t>(got);
    bytes -= static_cast<std::size_t>(got);
  }
}

void MatrixFile::sync() {
  if (::fdatasync(fd_) != 0) fail(path_, "sync");
}

std::uint64_t matrix_bytes(std::int64_t rows, std::int64_t dim) {
  // 100 rows of 384 floats give 100 x 384 x 4 = 153600, which is also the offset of row 100.
  return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(dim) * sizeof(float);
}

void read_matrix_rows(const MatrixFile& file, std::size_t first, std::size_t count, std::size_t dim, float* out) {
  file.read_at(matrix_bytes(static_cast<std::int64_t>(first), static_cast<std::int64_t>(dim)), out,
               count * dim * sizeof(float));
}

}  // namespace rag
