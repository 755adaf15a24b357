// Papers written straight into the real stores of a library, as a finished import leaves them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rag {
class BM25Store;
class SQLiteStore;
class VectorStore;
}  // namespace rag

namespace rag::test {

class LibraryWriter {
 public:
  //! Writes into the given stores; stored files go under root/data/uploads.
  LibraryWriter(std::filesystem::path root, SQLiteStore& sqlite, VectorStore& vectors, BM25Store& keywords);

  //! A "completed" paper with its stored file data/uploads/<title>.pdf, chunk_count n and n body
  //! chunks in both indexes (vector i one-hot at i mod 8; text `text`, or "<title> chunk <i>").
  //! The keyword index is not saved. Returns the paper id.
  std::string add_paper(const std::string& title, int chunks, std::optional<std::int64_t> year = std::nullopt,
                        const std::string& text = "");
  //! The summary row "<paper_id>:summary" in the vector store.
  void add_summary(const std::string& paper_id);

 private:
  std::filesystem::path root_;
  SQLiteStore& sqlite_;
  VectorStore& vectors_;
  BM25Store& keywords_;
};

}  // namespace rag::test
