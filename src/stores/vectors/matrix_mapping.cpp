/*
 * Holds at most one read-only mapping at a time; map drops the old one first, so a failed call
 * leaves the object empty.
 */
#include "stores/vectors/matrix_mapping.hpp"

#include "base/errno_error.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace rag {

MatrixMapping::~MatrixMapping() { reset(); }

void MatrixMapping::map(const std::filesystem::path& path, std::uint64_t bytes) {
  reset();
  // mmap rejects a zero length.
  if (bytes == 0) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path.string());
  void* address = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);  // the mapping keeps the file
  if (address == MAP_FAILED) throw std::system_error(error, std::generic_category(), "cannot map " + path.string());
  data_ = static_cast<const float*>(address);
  bytes_ = bytes;
}

void MatrixMapping::reset() {
  if (data_) ::munmap(const_cast<float*>(data_), bytes_);
  // Cleared so that a repeated call, such as the destructor's, unmaps nothing.
  data_ = nullptr;
  bytes_ = 0;
}

}  // namespace rag
