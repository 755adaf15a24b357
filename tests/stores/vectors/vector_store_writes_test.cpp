/*
 * Drives VectorStore through its public calls, then reads vectors.db and vectors.bin directly, so
 * that rows, free list and sizes are checked on disk as well as through the store's own answers.
 * add_paper fills a store with vectors made from consecutive seeds, which lets a test rebuild a
 * chunk's vector and look for it at its row or by a zero distance. Together the cases follow a row
 * as it is taken by an upsert, freed by a delete, then reused or removed by compaction. Others
 * cover rejected batches, inspection and reads during writes.
 */
#include "stores/vectors/vector_store.hpp"

#include "base/py_json.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rag {
namespace {

namespace fs = std::filesystem;
using test::make_chunk;
using test::read_chunk_rows;
using test::read_meta_table;
using test::seeded_vector;

constexpr std::size_t kDim = 8;

//! Writes `count` chunks of one paper, one per upsert call so each takes the next row.
void add_paper(VectorStore& store, const std::string& paper, int count, std::uint32_t seed) {
  std::vector<UpsertChunk> chunks;
  for (int i = 0; i < count; ++i) {
    chunks.push_back(make_chunk(paper + test::numbered(":chunk_", i), paper, seeded_vector(seed + i, kDim), i));
  }
  // The batch goes in with one call. With no free rows its chunks take rows in batch order, so 8
  // chunks of A get rows 0 to 7 and then 2 of B get 8 and 9.
  store.upsert(chunks);
}

TEST(VectorStoreWrites, CompactionWalkThrough) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "A", 8, 100);
  add_paper(store, "B", 2, 200);
  const std::string bin_before = test::read_file(dir.path() / "vectors.bin");

  store.delete_by_paper("A");
  // The delete only records the rows as free: next_row stays at 10 and vectors.bin keeps its
  // bytes, although 8 of 10 rows are now unused. Compaction waits for the next upsert.
  EXPECT_EQ(read_meta_table(dir.path()).at("free_rows"), "[0, 1, 2, 3, 4, 5, 6, 7]");
  EXPECT_EQ(read_meta_table(dir.path()).at("next_row"), "10");
  EXPECT_EQ(test::read_file(dir.path() / "vectors.bin"), bin_before);
  EXPECT_TRUE(store.query(seeded_vector(100, kDim), 20, std::vector<std::string>{"A"}).ids.empty());

  test::LogCapture log;
  store.upsert({make_chunk("C:chunk_0", "C", seeded_vector(300, kDim))});
  // The upsert first takes the last free row, 7, which leaves 7 free rows of 10 and sets off
  // compaction. The 10 in the message matches next_row, the 3 is the number of live chunks.
  EXPECT_TRUE(log.contains("VectorStore 压实: 7 空洞行回收,容量 10 -> 3"));
  const auto meta = read_meta_table(dir.path());
  EXPECT_EQ(meta.at("capacity"), "3");
  EXPECT_EQ(meta.at("next_row"), "3");
  EXPECT_EQ(meta.at("free_rows"), "[]");
  // Live rows move down in their old order: 7, 8 and 9 become 0, 1 and 2, so C comes before both B
  // chunks.
  EXPECT_EQ(read_chunk_rows(dir.path()),
            (std::map<std::string, std::int64_t>{{"C:chunk_0", 0}, {"B:chunk_0", 1}, {"B:chunk_1", 2}}));
  EXPECT_EQ(fs::file_size(dir.path() / "vectors.bin"), 3 * kDim * 4);
  EXPECT_FALSE(fs::exists(dir.path() / "vectors.bin.compact"));
  EXPECT_EQ(test::read_bin_row(dir.path(), 0, kDim), seeded_vector(300, kDim));
  EXPECT_EQ(test::read_bin_row(dir.path(), 1, kDim), seeded_vector(200, kDim));
  EXPECT_EQ(test::read_bin_row(dir.path(), 2, kDim), seeded_vector(201, kDim));
  for (std::uint32_t seed : {300u, 200u, 201u}) EXPECT_EQ(store.query(seeded_vector(seed, kDim), 1).distances[0], 0.0f);

  // The next write that needs a row grows the compacted file again.
  store.upsert({make_chunk("D:chunk_0", "D", seeded_vector(400, kDim))});
  // Row 3 lies past the compacted capacity of 3, so the file grows to 1024 rows of 32 bytes, and
  // the rows already there must keep their contents.
  EXPECT_EQ(read_meta_table(dir.path()).at("capacity"), "1024");
  EXPECT_EQ(read_chunk_rows(dir.path()).at("D:chunk_0"), 3);
  EXPECT_EQ(fs::file_size(dir.path() / "vectors.bin"), 1024 * kDim * 4);
  EXPECT_EQ(test::read_bin_row(dir.path(), 1, kDim), seeded_vector(200, kDim));
}

TEST(VectorStoreWrites, CompactsOnlyAboveTheRatio) {
  struct Case {
    int deleted_chunks;
    std::string free_after;  // free rows after the one-chunk upsert; 25 of 100 is not above 0.25
    std::string capacity_after;
  };
  // Each case starts with 100 rows in use. With 26 deleted, the upsert takes one and leaves 25
  // free, exactly 0.25, so nothing moves. With 27 deleted, 26 stay free, 0.26, and compaction
  // shrinks the file to the 73 chunks of B plus the new one, 74.
  for (const Case& c : {Case{26, "25", "1024"}, Case{27, "0", "74"}}) {
    test::TempDir dir;
    VectorStore store(dir.path());
    add_paper(store, "A", c.deleted_chunks, 0);
    add_paper(store, "B", 100 - c.deleted_chunks, 500);
    store.delete_by_paper("A");
    store.upsert({make_chunk("C:chunk_0", "C", seeded_vector(900, kDim))});
    const auto meta = read_meta_table(dir.path());
    const auto free_rows = pyjson::loads(meta.at("free_rows")).as_array().size();
    EXPECT_EQ(std::to_string(free_rows), c.free_after) << c.deleted_chunks;
    EXPECT_EQ(meta.at("capacity"), c.capacity_after) << c.deleted_chunks;
    EXPECT_EQ(store.count(), 101 - c.deleted_chunks);
  }
}

TEST(VectorStoreWrites, FreeRowsAreReusedLastInFirstOut) {
  test::TempDir dir;
  VectorStore store(dir.path());
  for (int i = 0; i < 10; ++i) add_paper(store, test::numbered("p", i), 1, static_cast<std::uint32_t>(i));
  store.delete_by_paper("p3");
  store.delete_by_paper("p4");
  EXPECT_EQ(read_meta_table(dir.path()).at("free_rows"), "[3, 4]");

  struct Step {
    const char* id;
    std::int64_t row;
    const char* free_after;
  };
  // Rows come off the end of the list, 4 before 3. At most 1 of 10 rows is still free after an
  // upsert, too few for compaction, so next_row and capacity must not change.
  for (const Step& step : {Step{"x", 4, "[3]"}, Step{"y", 3, "[]"}}) {
    store.upsert({make_chunk(step.id, "q", seeded_vector(50, kDim))});
    EXPECT_EQ(read_chunk_rows(dir.path()).at(step.id), step.row);
    const auto meta = read_meta_table(dir.path());
    EXPECT_EQ(meta.at("free_rows"), step.free_after);
    EXPECT_EQ(meta.at("next_row"), "10");
    EXPECT_EQ(meta.at("capacity"), "1024");
  }
}

TEST(VectorStoreWrites, UpsertOfExistingIdReplacesTextMetadataAndVector) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "p", 3, 10);
  UpsertChunk replacement = make_chunk("p:chunk_1", "p", seeded_vector(99, kDim), 1);
  replacement.content = "new text";
  replacement.metadata["section_title"] = "Results";
  store.upsert({replacement});

  EXPECT_EQ(store.count(), 3);
  const std::vector<ChunkRead> read = store.get_chunks_by_ids({"p:chunk_1"});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].document, "new text");
  EXPECT_EQ(read[0].metadata.section_title, "Results");
  const QueryResult by_new = store.query(seeded_vector(99, kDim), 1);
  EXPECT_EQ(by_new.ids, std::vector<std::string>{"p:chunk_1"});
  EXPECT_EQ(by_new.distances[0], 0.0f);
  // Seed 11 made the vector that chunk_1 had before, so a zero distance here would mean that the
  // old row is still searched.
  EXPECT_GT(store.query(seeded_vector(11, kDim), 1).distances[0], 0.0f);
  // The replaced chunk's old row is free and held by no chunk.
  const auto rows = read_chunk_rows(dir.path());
  EXPECT_EQ(read_meta_table(dir.path()).at("free_rows"), "[1]");
  EXPECT_NE(rows.at("p:chunk_1"), 1);
}

TEST(VectorStoreWrites, DeleteOfUnknownPaperCommitsNothing) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "p", 2, 0);
  const std::string db_before = test::read_file(dir.path() / "vectors.db");
  store.delete_by_paper("unknown");
  EXPECT_EQ(test::read_file(dir.path() / "vectors.db"), db_before);
  EXPECT_EQ(store.count(), 2);
}

TEST(VectorStoreWrites, DeleteRemovesSummaryAndBodyChunks) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "p", 2, 0);
  // The summary has index -1 and its own chunk type, and takes row 2 after the two body chunks.
  // The delete must go by paper alone for all three rows to come free.
  UpsertChunk summary = make_chunk("p:summary", "p", seeded_vector(5, kDim), -1);
  summary.metadata["chunk_type"] = "summary";
  store.upsert({summary});
  add_paper(store, "q", 1, 7);
  store.delete_by_paper("p");
  EXPECT_TRUE(store.get_chunk_ids_by_paper("p").empty());
  EXPECT_EQ(store.count(), 1);
  EXPECT_EQ(read_meta_table(dir.path()).at("free_rows"), "[0, 1, 2]");
}

TEST(VectorStoreWrites, InvalidBatchChangesNothing) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "p", 2, 0);
  const auto meta_before = read_meta_table(dir.path());
  // The first batch repeats an id, the second has a vector of 9 values where the store holds 8. In
  // both, the first chunk is valid by itself, so keeping it would show as a count of 3.
  const std::vector<std::vector<UpsertChunk>> batches = {
      {make_chunk("a", "x", seeded_vector(1, kDim)), make_chunk("a", "x", seeded_vector(2, kDim))},
      {make_chunk("a", "x", seeded_vector(1, kDim)), make_chunk("b", "x", seeded_vector(2, kDim + 1))},
  };
  for (const auto& batch : batches) {
    EXPECT_THROW(store.upsert(batch), std::invalid_argument);
    EXPECT_EQ(store.count(), 2);
    EXPECT_EQ(read_meta_table(dir.path()), meta_before);
  }
  UpsertChunk bad_box = make_chunk("a", "x", seeded_vector(1, kDim));
  bad_box.metadata["bbox"] = boost::json::array{"left"};
  EXPECT_THROW(store.upsert({bad_box}), std::invalid_argument);
  // A later write commits only its own rows.
  add_paper(store, "q", 1, 9);
  EXPECT_EQ(store.count(), 3);
  // Rows 0 and 1 belong to p, so q takes row 2 and next_row becomes 3. A row still held by a
  // rejected batch would make it larger.
  EXPECT_EQ(read_meta_table(dir.path()).at("next_row"), "3");
}

TEST(VectorStoreStats, InspectReadsRecordsWithoutOpeningForWrites) {
  test::TempDir dir;
  const VectorStoreStats absent = VectorStore::inspect(dir.path() / "none");
  EXPECT_EQ(absent.chunks, 0);
  EXPECT_EQ(absent.dim, std::nullopt);
  EXPECT_EQ(absent.db_bytes, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));

  {
    VectorStore store(dir.path());
    add_paper(store, "p", 3, 0);
    add_paper(store, "q", 2, 10);
    store.delete_by_paper("q");
  }
  // A surplus tail is reported as it is, not repaired.
  fs::resize_file(dir.path() / "vectors.bin", 1024 * kDim * 4 + 8);
  const VectorStoreStats stats = VectorStore::inspect(dir.path());
  EXPECT_EQ(stats.chunks, 3);
  EXPECT_EQ(stats.dim, static_cast<std::int64_t>(kDim));
  EXPECT_EQ(stats.capacity, 1024);
  // Counts the rows handed out, 3 for p and 2 for q, including the two that the delete freed.
  EXPECT_EQ(stats.next_row, 5);
  EXPECT_EQ(stats.free_rows, 2);
  EXPECT_EQ(stats.bin_bytes, 1024 * kDim * 4 + 8);
  EXPECT_EQ(stats.db_bytes, fs::file_size(dir.path() / "vectors.db"));
}

TEST(VectorStoreWrites, ReadersOnOtherThreadsSeeWholeWritesOnly) {
  test::TempDir dir;
  VectorStore store(dir.path());
  add_paper(store, "kept", 4, 100);
  constexpr int kChunks = 100;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 0; round < 5; ++round) {
      add_paper(store, "churn", kChunks, static_cast<std::uint32_t>(round));
      store.delete_by_paper("churn");
    }
    writing = false;
  });
  // Each read sees the paper either wholly written or wholly gone, never a write half done.
  const auto read_while_writing = [&] {
    // The body runs before the flag is tested, so each reader checks at least once even if the
    // writer has already finished.
    do {
      const std::size_t ids = store.get_chunk_ids_by_paper("churn").size();
      EXPECT_TRUE(ids == 0 || ids == kChunks) << ids;
      // From round 1 on, churn also holds the vector of seed 100, so only the paper filter keeps
      // it out. With 4 kept chunks, a limit of 3 must be filled each time.
      const QueryResult nearest = store.query(seeded_vector(100, kDim), 3, std::vector<std::string>{"kept"});
      EXPECT_EQ(nearest.ids.size(), 3u);
    } while (writing);
  };
  std::thread reader(read_while_writing);
  read_while_writing();
  reader.join();
  writer.join();
  EXPECT_EQ(store.count(), 4);
}

}  // namespace
}  // namespace rag
