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

}  // namespace rag
