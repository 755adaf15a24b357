// OcrPageCache: the text the OCR service returned for each page, kept so that no page of a file
// is sent twice. Entries are keyed by the file's content hash, the page number, the OCR model and
// the prompt, and belong to their file: they go together when the file leaves the library.
#pragma once

#include "stores/caches/lru_blob_store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rag {

//! What names one recognised page.
struct OcrPageKey {
  std::string file_hash;  //!< SHA-256 of the whole file
  int page_no = 0;        //!< 1-based
  std::string model;
  std::string prompt;
};

class OcrPageCache {
 public:
  //! Opens (creating when absent) the database file; throws SqliteError when it cannot. Every
  //! lookup is recorded in metrics.
  OcrPageCache(const std::filesystem::path& db_path, std::uint64_t max_bytes, metrics::CacheMetrics metrics = {});

  //! The stored text of the page, byte for byte as the service returned it; nullopt when absent.
  std::optional<std::string> find(const OcrPageKey& key);
  //! Stores the page's text (committed when this returns).
  void put(const OcrPageKey& key, const std::string& text);
  //! Removes every page of the file.
  void remove_file(const std::string& file_hash);

  std::uint64_t hits() const { return store_.hits(); }
  std::uint64_t misses() const { return store_.misses(); }

 private:
  LruBlobStore store_;
};

}  // namespace rag
