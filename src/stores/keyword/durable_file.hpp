// Writing files that must survive a crash whole: buffered writes to a descriptor, synced to
// stable storage before the descriptor closes, and the sync of a directory after a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rag {

class Sha256;

class DurableWriter {
 public:
  //! Opens path for writing: keep_bytes nullopt starts it empty, a value keeps that many bytes
  //! (cutting anything after them) and writes after them. Bytes written feed `digest` if given.
  explicit DurableWriter(const std::filesystem::path& path, std::optional<std::uint64_t> keep_bytes = std::nullopt,
                         Sha256* digest = nullptr);
  ~DurableWriter();
  DurableWriter(const DurableWriter&) = delete;
  DurableWriter& operator=(const DurableWriter&) = delete;

  //! Text appended here is written by maybe_flush and finish.
  std::string& buffer() { return buffer_; }
  void maybe_flush();
  //! Writes what is buffered, syncs the data to disk and closes; throws on any failure.
  void finish();
  //! Size of the file once finished.
  std::uint64_t size() const { return size_; }

 private:
  void flush();

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t size_ = 0;
  Sha256* digest_;
};

//! Makes a rename or removal in dir durable; failures are ignored (not every file system can).
void sync_directory(const std::filesystem::path& dir);

}  // namespace rag
