#include "base/populated_memory.hpp"

#include <sys/mman.h>
#include <new>
#include <utility>

namespace rag {
namespace {

constexpr std::size_t kPage = 4u << 10;
constexpr std::size_t kHugePage = 2u << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

PopulatedMemory::PopulatedMemory(std::size_t bytes)
    // A buffer of huge pages ends on one: its tail would otherwise be faulted in page by page.
    : size_(round_up(bytes, bytes >= kHugePage ? kHugePage : kPage)) {
  if (size_ == 0) return;
  void* address = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(address);
  if (size_ >= kHugePage) ::madvise(data_, size_, MADV_HUGEPAGE);
  // Kernels without it fault the pages in on first use instead.
  ::madvise(data_, size_, MADV_POPULATE_WRITE);
}

PopulatedMemory::~PopulatedMemory() {
  if (data_) ::munmap(data_, size_);
}

PopulatedMemory::PopulatedMemory(PopulatedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PopulatedMemory& PopulatedMemory::operator=(PopulatedMemory&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace rag
