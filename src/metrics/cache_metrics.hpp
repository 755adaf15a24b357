// What a store of paid results (OCR page texts, embedding vectors) records: each lookup as a
// hit (the outside service was not asked) or a miss. A default-made recorder records nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace prometheus {
class Counter;
class Registry;
}  // namespace prometheus

namespace rag::metrics {

enum class CacheName { kOcrPage, kEmbedding };

//! The label value of a cache: "ocr_page" or "embedding".
std::string_view label_of(CacheName cache);

class CacheMetrics {
 public:
  CacheMetrics() = default;
  //! Records into the given counters of a registry that the recorder keeps alive.
  CacheMetrics(std::shared_ptr<const prometheus::Registry> registry, prometheus::Counter* hits,
               prometheus::Counter* misses);

  //! One lookup: found (hit) or not (miss).
  void record_lookup(bool hit) const { record_lookups(hit ? 1 : 0, hit ? 0 : 1); }
  //! Many lookups at once (a batch of texts).
  void record_lookups(std::size_t hits, std::size_t misses) const;

 private:
  std::shared_ptr<const prometheus::Registry> registry_;  //!< owns the counters below
  prometheus::Counter* hits_ = nullptr;
  prometheus::Counter* misses_ = nullptr;
};

}  // namespace rag::metrics
