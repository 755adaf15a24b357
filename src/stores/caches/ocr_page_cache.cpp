/*
 * Maps a page's identity to one key in store_ and files the text under the file hash as owner,
 * which is what lets remove_file drop all pages without knowing their numbers, models or prompts.
 */
#include "stores/caches/ocr_page_cache.hpp"

namespace rag {
namespace {

std::string key_text(const OcrPageKey& key) {
  const std::string page = std::to_string(key.page_no);
  return LruBlobStore::key_of({key.file_hash, page, key.model, key.prompt});
}

}  // namespace

OcrPageCache::OcrPageCache(const std::filesystem::path& db_path, std::uint64_t max_bytes, metrics::CacheMetrics metrics)
    : store_(db_path, max_bytes, "ocr_pages", std::move(metrics)) {}

std::optional<std::string> OcrPageCache::find(const OcrPageKey& key) {
  const std::string keys[] = {key_text(key)};
  // get() returns one result per key even on a miss, so front() exists.
  return std::move(store_.get(keys).front());
}

void OcrPageCache::put(const OcrPageKey& key, const std::string& text) {
  const LruBlobStore::Entry entries[] = {{key_text(key), text, key.file_hash}};
  store_.put(entries);
}

void OcrPageCache::remove_file(const std::string& file_hash) { store_.remove_owner(file_hash); }

}  // namespace rag
