// EmbeddingCache: the vectors the embedding service returned, kept so that no text is embedded
// twice by the same model. Entries are keyed by the model, its configured dimension and the exact
// text sent; a vector is stored as the bytes of its numbers, so it reads back unchanged.
#pragma once

#include "stores/caches/lru_blob_store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rag {

class EmbeddingCache {
 public:
  using Vector = std::vector<double>;

  //! Opens (creating when absent) the database file; throws SqliteError when it cannot. Every
  //! lookup is recorded in metrics.
  EmbeddingCache(const std::filesystem::path& db_path, std::uint64_t max_bytes, metrics::CacheMetrics metrics = {});

  //! The stored vector of each text (nullopt when absent), in text order.
  std::vector<std::optional<Vector>> find(const std::string& model, int dimension,
                                          const std::vector<std::string>& texts);
  //! Stores vectors[i] as the vector of texts[i], all in one transaction; empty vectors are skipped.
  void put(const std::string& model, int dimension, const std::vector<std::string>& texts,
           const std::vector<Vector>& vectors);

  std::uint64_t hits() const { return store_.hits(); }
  std::uint64_t misses() const { return store_.misses(); }

 private:
  LruBlobStore store_;
};

}  // namespace rag
