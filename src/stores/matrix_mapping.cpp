#include "stores/matrix_mapping.hpp"

#include "base/errno_error.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <system_error>
#include <utility>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace rag {

MatrixMapping::~MatrixMapping() { reset(); }

void MatrixMapping::map(const std::filesystem::path& path, std::uint64_t bytes) {
  reset();
  if (bytes == 0) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path.string());
  void* address = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);  // the mapping keeps the file
  if (address == MAP_FAILED) throw std::system_error(error, std::generic_category(), "cannot map " + path.string());
  data_ = static_cast<const float*>(address);
  bytes_ = bytes;
}

void MatrixMapping::reset() {
  if (data_) ::munmap(const_cast<float*>(data_), bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

namespace {

//! The whole pages over [offset, offset + bytes) of a mapping of `mapped` bytes at `base`, as an
//! address and a length for madvise; nothing when the range is empty.
std::pair<char*, std::size_t> page_span(const float* base, std::uint64_t mapped, std::uint64_t offset,
                                        std::uint64_t bytes) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t begin = std::min(offset, mapped) / page * page;
  const std::uint64_t end = std::min(offset + bytes, mapped);
  if (!base || end <= begin) return {nullptr, 0};
  return {reinterpret_cast<char*>(const_cast<float*>(base)) + begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

void MatrixMapping::populate(std::uint64_t offset, std::uint64_t bytes) const {
  const auto [address, length] = page_span(data_, bytes_, offset, bytes);
  if (length) ::madvise(address, length, MADV_POPULATE_READ);
}

void MatrixMapping::release(std::uint64_t offset, std::uint64_t bytes) const {
  // The mapping is read-only and shared, so dropping its pages loses nothing.
  const auto [address, length] = page_span(data_, bytes_, offset, bytes);
  if (length) ::madvise(address, length, MADV_DONTNEED);
}

}  // namespace rag
