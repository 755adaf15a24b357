// The vector store's matrix file mapped read-only and shared: queries read the file's pages in
// place, so opening a store copies nothing, the pages are the file cache's own, and what is
// written to the file through MatrixFile is seen by the mapping at once.
#pragma once

#include <cstdint>
#include <filesystem>

namespace rag {

class MatrixMapping {
 public:
  MatrixMapping() = default;
  ~MatrixMapping();
  MatrixMapping(const MatrixMapping&) = delete;
  MatrixMapping& operator=(const MatrixMapping&) = delete;

  //! Maps the first `bytes` bytes of the file (which holds at least that many), replacing the
  //! mapping held before; 0 bytes maps nothing.
  void map(const std::filesystem::path& path, std::uint64_t bytes);
  void reset();
  const float* data() const { return data_; }
  std::uint64_t bytes() const { return bytes_; }
  //! Number of whole rows of `dim` floats mapped.
  std::size_t rows(std::size_t dim) const {
    return dim == 0 ? 0 : static_cast<std::size_t>(bytes_ / sizeof(float) / dim);
  }

 private:
  const float* data_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace rag
