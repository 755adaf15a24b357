// The open matrix file of the vector store: positioned reads and writes of whole byte ranges,
// resizing and flushing, over one POSIX descriptor closed on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace rag {

class MatrixFile {
 public:
  //! Opens the file for reading and writing, creating it (empty) when `create` is set.
  MatrixFile(const std::filesystem::path& path, bool create);
  ~MatrixFile();
  MatrixFile(const MatrixFile&) = delete;
  MatrixFile& operator=(const MatrixFile&) = delete;

  std::uint64_t size() const;
  //! Cuts or extends the file; extended bytes read as zeros.
  void resize(std::uint64_t bytes);
  void write_at(std::uint64_t offset, const void* data, std::size_t bytes);
  void read_at(std::uint64_t offset, void* data, std::size_t bytes) const;
  //! Pushes the written bytes to stable storage.
  void sync();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

//! The bytes of `rows` matrix rows of `dim` floats.
std::uint64_t matrix_bytes(std::int64_t rows, std::int64_t dim);

//! Reads `count` matrix rows of `dim` floats from row `first` on into out.
void read_matrix_rows(const MatrixFile& file, std::size_t first, std::size_t count, std::size_t dim, float* out);

}  // namespace rag
