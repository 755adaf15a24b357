// Anonymous memory brought in whole at once, on huge pages where the kernel allows them. For
// buffers every byte of which is written right away: on this kind of virtual machine a first
// touch of a page costs more than filling it, and one call for the whole buffer, at 2 MiB a
// page, spares hundreds of thousands of faults.
#pragma once

#include <cstddef>

namespace rag {

class PopulatedMemory {
 public:
  PopulatedMemory() = default;
  //! At least bytes, rounded up to whole pages; throws std::bad_alloc when there is no room.
  explicit PopulatedMemory(std::size_t bytes);
  ~PopulatedMemory();
  PopulatedMemory(PopulatedMemory&& other) noexcept;
  PopulatedMemory& operator=(PopulatedMemory&& other) noexcept;
  PopulatedMemory(const PopulatedMemory&) = delete;
  PopulatedMemory& operator=(const PopulatedMemory&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace rag
