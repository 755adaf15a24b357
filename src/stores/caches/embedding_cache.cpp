/*
 * Turns embedding requests into keys and byte strings for store_, and stored bytes back into
 * vectors. find and put build their keys with the same key_text, so a vector is found again only
 * under the same model, dimension and text. Order carries the pairing: results and inputs are
 * matched by index.
 */
#include "stores/caches/embedding_cache.hpp"

#include <cstring>

namespace rag {
namespace {

std::string key_text(const std::string& model, int dimension, const std::string& text) {
  const std::string dimension_text = std::to_string(dimension);
  return LruBlobStore::key_of({model, dimension_text, text});
}

// Copies the doubles in the machine's own representation, without rounding: three 8-byte numbers
// give 24 bytes.
std::string vector_bytes(const EmbeddingCache::Vector& vector) {
  std::string bytes(vector.size() * sizeof(double), '\0');
  std::memcpy(bytes.data(), vector.data(), bytes.size());
  return bytes;
}

//! The vector of stored bytes; nullopt for bytes that cannot be one.
std::optional<EmbeddingCache::Vector> vector_of(const std::string& bytes) {
  // A length of 20 leaves a remainder of 4 when divided by 8, so it is rejected before the copy.
  if (bytes.empty() || bytes.size() % sizeof(double) != 0) return std::nullopt;
  EmbeddingCache::Vector vector(bytes.size() / sizeof(double));
  std::memcpy(vector.data(), bytes.data(), bytes.size());
  return vector;
}

}  // namespace

EmbeddingCache::EmbeddingCache(const std::filesystem::path& db_path, std::uint64_t max_bytes,
                               metrics::CacheMetrics metrics)
    : store_(db_path, max_bytes, "embeddings", std::move(metrics)) {}

std::vector<std::optional<EmbeddingCache::Vector>> EmbeddingCache::find(const std::string& model, int dimension,
                                                                        const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const std::string& text : texts) keys.push_back(key_text(model, dimension, text));
  std::vector<std::optional<Vector>> vectors;
  vectors.reserve(texts.size());
  // A value that vector_of rejects comes back as nullopt, though the store has already counted it
  // as a hit.
  for (const auto& bytes : store_.get(keys)) vectors.push_back(bytes ? vector_of(*bytes) : std::nullopt);
  return vectors;
}

void EmbeddingCache::put(const std::string& model, int dimension, const std::vector<std::string>& texts,
                         const std::vector<Vector>& vectors) {
  std::vector<LruBlobStore::Entry> entries;
  for (std::size_t i = 0; i < texts.size() && i < vectors.size(); ++i) {
    // An empty vector would be stored as zero bytes, which vector_of reads as absent.
    if (vectors[i].empty()) continue;
    entries.push_back({key_text(model, dimension, texts[i]), vector_bytes(vectors[i]), ""});
  }
  store_.put(entries);
}

}  // namespace rag
