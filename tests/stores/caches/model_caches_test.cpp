// The stores of model answers: least-recently-used eviction under the size limit, values read
// back byte for byte, keys that tell apart what must not be mixed up, and the hit and miss counts.
#include "stores/caches/lru_blob_store.hpp"

#include "metrics/exposition_parser.hpp"
#include "metrics/service_metrics.hpp"
#include "stores/caches/embedding_cache.hpp"
#include "stores/caches/ocr_page_cache.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

namespace rag {
namespace {

//! One step of a store's life: entries stored in one put, or keys read in one get.
struct Put {
  std::vector<std::string> keys;
  std::size_t value_bytes = 9;  // with a one-letter key, 10 bytes an entry
};
struct Get {
  std::vector<std::string> keys;
};
using Step = std::variant<Put, Get>;

// Keys of one Put go to the store in a single call, which is what lets a case test eviction within
// one batch. A Get is run only for its effect on recency, so its values are dropped.
void apply(LruBlobStore& store, const Step& step) {
  if (const Put* put = std::get_if<Put>(&step)) {
    std::vector<LruBlobStore::Entry> entries;
    for (const auto& key : put->keys) entries.push_back({key, std::string(put->value_bytes, 'v'), ""});
    store.put(entries);
  } else {
    store.get(std::get<Get>(step).keys);
  }
}

//! The keys among a..e that the store holds.
std::string held_keys(LruBlobStore& store) {
  // Looking is itself a read: it adds five lookups to the hit and miss counts and makes the found
  // entries recent. Call it after the steps under test.
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  const auto values = store.get(keys);
  std::string held;
  for (std::size_t i = 0; i < keys.size(); ++i) held += values[i] ? keys[i] : "";
  return held;
}

TEST(LruBlobStore, DropsTheLeastRecentlyUsedEntriesToStayWithinItsLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<Step> steps;
    const char* held;
  };
  // Size is key plus value bytes, so a limit of 20 holds two default entries. In the grown case a
  // becomes 1 + 14 = 15 bytes; with b that is 25, and b goes as the older one. In the last case b
  // alone takes 41 bytes, so both a and b are dropped.
  const Case cases[] = {
      {"within the limit nothing goes", 30, {Put{{"a"}}, Put{{"b"}}, Put{{"c"}}}, "abc"},
      {"the oldest goes first", 20, {Put{{"a"}}, Put{{"b"}}, Put{{"c"}}}, "bc"},
      {"a read makes an entry recent", 20, {Put{{"a"}}, Put{{"b"}}, Get{{"a"}}, Put{{"c"}}}, "ac"},
      {"a missed read changes nothing", 20, {Put{{"a"}}, Put{{"b"}}, Get{{"d"}}, Put{{"c"}}}, "bc"},
      {"one put over the limit keeps its last entries", 20, {Put{{"a", "b", "c"}}}, "bc"},
      {"a grown entry is counted at its new size", 20, {Put{{"a"}}, Put{{"b"}}, Put{{"a"}, 14}}, "a"},
      {"an entry larger than the limit does not stay", 20, {Put{{"a"}}, Put{{"b"}, 40}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps entries from carrying over. It is declared before the store
    // so that it is destroyed after it.
    test::TempDir dir;
    LruBlobStore store(dir.path() / "cache.db", c.limit, "test");
    for (const Step& step : c.steps) apply(store, step);
    EXPECT_EQ(held_keys(store), c.held);
  }
}

TEST(LruBlobStore, ReopenedStoreKeepsItsEntriesTheirOrderAndTheirSize) {
  test::TempDir dir;
  {
    LruBlobStore store(dir.path() / "cache.db", 20, "test");
    apply(store, Put{{"a"}});
    apply(store, Put{{"b"}});
    // Leaves b as the older entry, with the store exactly full at 20 bytes.
    apply(store, Get{{"a"}});
  }
  LruBlobStore store(dir.path() / "cache.db", 20, "test");
  // Ten more bytes force one entry out. A reopened store that forgot its size would keep all
  // three, and one that forgot the read of a would drop a instead of b.
  apply(store, Put{{"c"}});
  EXPECT_EQ(held_keys(store), "ac");
}

TEST(LruBlobStore, CountsOneHitOrMissPerKeyAndRemovesAnOwnersEntries) {
  test::TempDir dir;
  LruBlobStore store(dir.path() / "cache.db", 1000, "test");
  // Each entry is a key, a value and an owner; a and c share an owner, so one removal must take
  // both and leave b.
  const LruBlobStore::Entry entries[] = {{"a", "1", "file-1"}, {"b", "2", "file-2"}, {"c", "3", "file-1"}};
  store.put(entries);
  store.remove_owner("file-1");
  EXPECT_EQ(held_keys(store), "b");
  // The counts come from held_keys alone: of the five keys a to e only b is found. Storing and
  // removing do not count as lookups.
  EXPECT_EQ(store.hits(), 1u);
  EXPECT_EQ(store.misses(), 4u);
}

TEST(LruBlobStore, KeysOfDifferentPartsNeverMeet) {
  // Both sides join to "abc", so the boundaries between parts must go into the key.
  EXPECT_NE(LruBlobStore::key_of({"ab", "c"}), LruBlobStore::key_of({"a", "bc"}));
  EXPECT_NE(LruBlobStore::key_of({"a", ""}), LruBlobStore::key_of({"a"}));
  EXPECT_EQ(LruBlobStore::key_of({"a", "b"}), LruBlobStore::key_of({"a", "b"}));
}

TEST(OcrPageCache, PageTextsReadBackByteForByteUnderTheirOwnKeyOnly) {
  test::TempDir dir;
  OcrPageCache cache(dir.path() / "ocr_pages.db", 1 << 20);
  // File hash, page number, model and prompt together identify a page's text.
  const OcrPageKey stored{"hash-1", 3, "ocr-model", "<image>\nprompt"};
  // Chosen to expose trimming or newline conversion: trailing spaces, a CRLF ending, several final
  // newlines. The text with a NUL byte is built with an explicit length, because the constructor
  // would otherwise stop at the NUL.
  const std::string texts[] = {
      "# 第一章 绪论\n\n水稻节水灌溉。  \r\n",
      std::string("a\0b", 3),
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n\n",
  };
  for (const std::string& text : texts) {
    // Each put reuses the same key, so this also checks that a newer text replaces the older one.
    cache.put(stored, text);
    EXPECT_EQ(cache.find(stored), text);
  }

  struct Other {
    const char* changed;
    OcrPageKey key;
  };
  // Each key differs from the stored one in a single field, so a field left out of the key would
  // show up as a false hit.
  const Other others[] = {
      {"file", {"hash-2", 3, "ocr-model", "<image>\nprompt"}},
      {"page", {"hash-1", 4, "ocr-model", "<image>\nprompt"}},
      {"model", {"hash-1", 3, "other-model", "<image>\nprompt"}},
      {"prompt", {"hash-1", 3, "ocr-model", "<image>\nother prompt"}},
  };
  for (const Other& other : others) EXPECT_FALSE(cache.find(other.key)) << other.changed;
  // Three hits from the texts and four misses from the changed keys. Checked here because the
  // lookups below add to both.
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.misses(), 4u);

  // Entries are removed by file hash, so removing another file must leave this page in place.
  cache.remove_file("hash-2");
  EXPECT_TRUE(cache.find(stored));
  cache.remove_file("hash-1");
  EXPECT_FALSE(cache.find(stored));
}

// Comparing doubles would not do: -0.0 equals 0.0, and a NaN does not equal itself. The raw bytes
// tell the sign and the NaN payload apart.
std::string bytes_of(const std::vector<double>& vector) {
  return std::string(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(double));
}

TEST(EmbeddingCache, VectorsReadBackByteForByteUnderTheirModelAndDimensionOnly) {
  test::TempDir dir;
  EmbeddingCache cache(dir.path() / "embeddings.db", 1 << 20);
  const std::vector<std::string> texts = {"水稻 灌溉", "", "same text, other vector"};
  // Values that a decimal or narrower format could alter: negative zero, a third, the smallest
  // denormal, the largest double, the neighbour of 1.0 and a NaN with a payload. The last vector
  // has two values though it is stored under dimension 3, so the dimension acts as part of the
  // key, not as a length check.
  const std::vector<std::vector<double>> vectors = {
      {0.1, -0.0, 1.0 / 3.0},
      {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(), -1e-300},
      {std::nextafter(1.0, 2.0), std::nan("7")},
  };
  cache.put("model-a", 3, texts, vectors);
  const auto found = cache.find("model-a", 3, texts);
  ASSERT_EQ(found.size(), texts.size());
  // Results come back in the order of the texts, so index i pairs each with its own vector.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(found[i]) << i;
    EXPECT_EQ(bytes_of(*found[i]), bytes_of(vectors[i])) << i;
  }

  struct Other {
    const char* changed;
    std::string model;
    int dimension;
    std::string text;
  };
  const Other others[] = {
      {"model", "model-b", 3, texts[0]},
      {"dimension", "model-a", 4, texts[0]},
      {"text", "model-a", 3, texts[0] + " "},
  };
  for (const Other& other : others)
    EXPECT_FALSE(cache.find(other.model, other.dimension, {other.text}).front()) << other.changed;

  cache.put("model-a", 3, {"empty answer"}, {{}});
  EXPECT_FALSE(cache.find("model-a", 3, {"empty answer"}).front()) << "an empty vector is not kept";
  // Three hits from the first find; the misses are the three changed lookups plus the empty
  // answer.
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.misses(), 4u);
}

// Each cache records its lookups under its own name in the service's metrics.
TEST(CacheMetrics, LookupsOfBothCachesAreCountedAsHitsAndMisses) {
  test::TempDir dir;
  // Declared before the caches, so it is destroyed after the recorders they hold.
  metrics::ServiceMetrics metrics;
  OcrPageCache pages(dir.path() / "ocr_pages.db", 1 << 20, metrics.cache(metrics::CacheName::kOcrPage));
  EmbeddingCache vectors(dir.path() / "embeddings.db", 1 << 20, metrics.cache(metrics::CacheName::kEmbedding));
  const OcrPageKey page{"hash", 1, "m", "p"};
  EXPECT_FALSE(pages.find(page));
  pages.put(page, "text");
  EXPECT_TRUE(pages.find(page));
  vectors.put("m", 2, {"a"}, {{1.0, 2.0}});
  // One result per text, found or not: a is a hit, b and c are misses, which gives the 1 and 2
  // checked below.
  EXPECT_EQ(vectors.find("m", 2, {"a", "b", "c"}).size(), 3u);

  const auto e = metrics::parse_exposition(metrics.render({}));
  EXPECT_EQ(e.sum("rag_cache_hits_total", {{"cache", "ocr_page"}}), 1);
  EXPECT_EQ(e.sum("rag_cache_misses_total", {{"cache", "ocr_page"}}), 1);
  EXPECT_EQ(e.sum("rag_cache_hits_total", {{"cache", "embedding"}}), 1);
  EXPECT_EQ(e.sum("rag_cache_misses_total", {{"cache", "embedding"}}), 2);
}

}  // namespace
}  // namespace rag
