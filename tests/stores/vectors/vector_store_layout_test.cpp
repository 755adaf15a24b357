/*
 * Checks what the vector store leaves on disk, reading vectors.db and vectors.bin directly as well
 * as through the store. The database holds the chunk rows and a meta table; the matrix file holds
 * the vectors as raw floats, sized by the recorded capacity times the dimension times four bytes.
 * Every test works in a temporary directory of its own. Several close the store, alter its files
 * and open it again, because initialize() is where old or damaged layouts are put right.
 */
#include "stores/vectors/vector_store.hpp"

#include "base/py_json.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace rag {
namespace {

namespace fs = std::filesystem;
using test::make_chunk;
using test::read_meta_table;
using test::seeded_vector;

TEST(VectorStoreLayout, EmptyDirectoryCreatesRowStoreOnly) {
  test::TempDir dir;
  // Neither of the two nested directories exists yet; the store has to create the whole path.
  const fs::path store_dir = dir.path() / "data" / "vector_store";
  VectorStore store(store_dir);
  store.initialize();
  EXPECT_TRUE(fs::exists(store_dir / "vectors.db"));
  // The row length is unknown until a first write fixes the dimension, so there is no matrix to
  // create yet.
  EXPECT_FALSE(fs::exists(store_dir / "vectors.bin"));
  EXPECT_EQ(store.count(), 0);
  EXPECT_EQ(store.get_collection_dim(), std::nullopt);
  // Without a dimension there is nothing to mismatch, so a query of whatever length, even zero,
  // gives an empty result instead of an error.
  for (std::size_t length : {0u, 3u, 1024u}) {
    const QueryResult result = store.query(std::vector<float>(length, 1.0f));
    EXPECT_TRUE(result.ids.empty() && result.distances.empty() && result.metadatas.empty() && result.documents.empty());
  }

  SqliteConnection db = SqliteConnection::open_read_only(store_dir / "vectors.db");
  // NOTNULL is an SQLite keyword, so the column of that name has to be quoted.
  SqliteStatement columns =
      db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('chunks')");
  std::vector<std::string> described;
  while (columns.step()) {
    described.push_back(columns.column_text(0) + " " + columns.column_text(1) + " " + columns.column_text(2) + " " +
                        columns.column_text(3) + " " + columns.column_text(4));
  }
  // Each entry reads name, type, not-null flag, default and primary key position. A missing
  // default reads as empty text, hence the two spaces in a row; text defaults keep their SQL
  // quotes.
  const std::vector<std::string> expected = {
      "id TEXT 0  1",
      "row_idx INTEGER 1  0",
      "paper_id TEXT 1 '' 0",
      "document TEXT 1 '' 0",
      "chunk_type TEXT 1 'chunk' 0",
      "chunk_index INTEGER 1 0 0",
      "source_page INTEGER 1 0 0",
      "section_title TEXT 1 '' 0",
      "file_hash TEXT 1 '' 0",
      "year INTEGER 1 0 0",
      "heading_path TEXT 1 '' 0",
      "block_type TEXT 1 'paragraph' 0",
      "bbox TEXT 1 '[]' 0",
      "image_refs TEXT 1 '[]' 0",
  };
  EXPECT_EQ(described, expected);
  SqliteStatement index = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'idx_chunks_paper'");
  ASSERT_TRUE(index.step());
  // SQLite keeps the statement's text, so this compares spelling as well as meaning.
  EXPECT_EQ(index.column_text(0), "CREATE INDEX idx_chunks_paper ON chunks(paper_id)");
  SqliteStatement meta = db.prepare("SELECT name, type, pk FROM pragma_table_info('meta')");
  std::vector<std::string> meta_columns;
  while (meta.step())
    meta_columns.push_back(meta.column_text(0) + " " + meta.column_text(1) + " " + meta.column_text(2));
  EXPECT_EQ(meta_columns, (std::vector<std::string>{"key TEXT 1", "value TEXT 0"}));
}

TEST(VectorStoreLayout, FirstWriteFixesDimAndGrowsFileToMinimumCapacity) {
  test::TempDir dir;
  // The configured length is 768 but the vectors have 1024 values; the first data written decides,
  // not the configuration.
  VectorStore store(dir.path(), 768);
  std::vector<UpsertChunk> chunks;
  for (int i = 0; i < 3; ++i)
    chunks.push_back(make_chunk(test::numbered("p:chunk_000", i), "p", seeded_vector(i, 1024), i));
  store.upsert(chunks);

  const auto meta = read_meta_table(dir.path());
  EXPECT_EQ(meta.at("dim"), "1024");
  // Three rows would do, but capacity starts at 1024 rows, while next_row counts only those handed
  // out.
  EXPECT_EQ(meta.at("capacity"), "1024");
  EXPECT_EQ(meta.at("next_row"), "3");
  EXPECT_EQ(meta.at("free_rows"), "[]");
  // 1024 rows of 1024 floats at 4 bytes each.
  EXPECT_EQ(fs::file_size(dir.path() / "vectors.bin"), 4194304u);
  EXPECT_EQ(store.get_collection_dim(), 1024);

  // Raw little-endian float32, row-major, zeros past the rows handed out.
  const std::string bytes = test::read_file(dir.path() / "vectors.bin");
  for (int row = 0; row < 3; ++row) {
    const std::vector<float> expected = seeded_vector(row, 1024);
    // One row is 1024 * 4 = 4096 bytes, so row 2 starts at byte 8192.
    EXPECT_EQ(std::memcmp(bytes.data() + row * 4096, expected.data(), 4096), 0) << row;
  }
  // The search starts at byte 12288, just past the three written rows.
  EXPECT_EQ(bytes.find_first_not_of('\0', 3 * 4096), std::string::npos);
}

TEST(VectorStoreLayout, OtherDimensionIsRefusedWithoutChange) {
  test::TempDir dir;
  VectorStore store(dir.path());
  store.upsert({make_chunk("a", "p", seeded_vector(1, 1024))});
  // Taken before the refused write, so that a changed row counter, capacity or free list would
  // show up as well as a changed dimension.
  const auto meta_before = read_meta_table(dir.path());
  try {
    store.upsert({make_chunk("b", "p", seeded_vector(2, 768))});
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "向量维度不匹配: 库为 1024,新数据为 768;更换 embedding 模型须清空 vector_store 目录重建");
  }
  EXPECT_EQ(store.count(), 1);
  EXPECT_EQ(read_meta_table(dir.path()), meta_before);
}

TEST(VectorStoreLayout, DimensionZeroIsNeverCommittedAndOpensAsNoDimension) {
  test::TempDir dir;
  {
    VectorStore store(dir.path());
    EXPECT_THROW(store.upsert({make_chunk("a", "p", {})}), std::invalid_argument);
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.get_collection_dim(), std::nullopt);
  }
  // The refusal has to come before anything is committed. The INSERT below relies on that too: key
  // is the primary key, so a row already present would clash with it.
  EXPECT_FALSE(read_meta_table(dir.path()).contains("dim"));

  // A store left with dimension 0 and no rows opens as a new one and takes the next dimension.
  test::sqlite_exec(dir.path() / "vectors.db",
                    "INSERT INTO meta (key, value) VALUES ('dim', '0'), ('capacity', '1024'), ('next_row', '3')");
  VectorStore store(dir.path());
  store.initialize();
  // Dimension 0 counts as none even though capacity and next_row are recorded beside it.
  EXPECT_EQ(store.get_collection_dim(), std::nullopt);
  EXPECT_TRUE(store.query(seeded_vector(1, 8), 5).ids.empty());
  // The leftover next_row of 3 must not get in the way: the new chunk is stored and found under
  // dimension 8.
  store.upsert({make_chunk("b", "p", seeded_vector(2, 8))});
  EXPECT_EQ(store.get_collection_dim(), 8);
  EXPECT_EQ(store.query(seeded_vector(2, 8), 5).ids, std::vector<std::string>{"b"});
}

TEST(VectorStoreLayout, MatrixFileIsCutOrPaddedToRecordedCapacity) {
  struct Case {
    // Positive: bytes appended to the file. Negative: bytes cut from its end.
    std::int64_t surplus_bytes;
    bool warns;
  };
  for (const Case& c : {Case{4096, true}, Case{-4096, false}}) {
    test::TempDir dir;
    const std::vector<float> first = seeded_vector(7, 16);
    {
      VectorStore store(dir.path());
      store.upsert({make_chunk("a", "p", first)});
    }
    const fs::path bin = dir.path() / "vectors.bin";
    const auto expected = fs::file_size(bin);
    // 1024 rows of 16 floats make 65536 bytes, the size named in the expected warning.
    ASSERT_EQ(expected, 1024u * 16 * 4);
    if (c.surplus_bytes > 0) {
      // The stream is a temporary, so its bytes are flushed and the file closed before the store
      // opens it.
      std::ofstream(bin, std::ios::binary | std::ios::app)
          << std::string(static_cast<std::size_t>(c.surplus_bytes), 'x');
    } else {
      // Negated before the cast, since a negative value would wrap to a huge unsigned one. The
      // 4096 bytes cut are the last 64 rows, none of them written, so chunk a in row 0 is
      // untouched.
      fs::resize_file(bin, expected - static_cast<std::uint64_t>(-c.surplus_bytes));
    }
    // Capturing starts before the store is opened, so the warning from initialize() is caught.
    test::LogCapture log;
    VectorStore store(dir.path());
    store.initialize();
    EXPECT_EQ(fs::file_size(bin), expected);
    EXPECT_EQ(log.contains("vectors.bin 孤儿尾部 4096 字节,截断至 65536"), c.warns);
    const std::string bytes = test::read_file(bin);
    // Row 0 fills the first 64 bytes. All that follows must be zero, which rules out leftover 'x'
    // bytes and padding with anything else.
    EXPECT_EQ(bytes.find_first_not_of('\0', 64), std::string::npos);
    const QueryResult result = store.query(first, 1);
    ASSERT_EQ(result.ids, std::vector<std::string>{"a"});
    EXPECT_EQ(result.distances[0], 0.0f);
  }
}

TEST(VectorStoreLayout, OldLayoutEntriesAreRenamedOnce) {
  test::TempDir dir;
  // One entry is a directory with content and the other a plain file; both kinds must be renamed,
  // the directory with what it holds.
  fs::create_directories(dir.path() / "old.lance" / "data");
  dir.write("b.lance", "x");
  dir.write("keep.txt", "x");
  {
    test::LogCapture log;
    VectorStore(dir.path()).initialize();
    EXPECT_TRUE(log.contains("old.lance"));
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "old.lance.deprecated" / "data"));
  EXPECT_TRUE(fs::exists(dir.path() / "b.lance.deprecated"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.lance"));
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
  // A second start finds names that now end in .deprecated and must leave them alone.
  VectorStore(dir.path()).initialize();
  EXPECT_TRUE(fs::is_directory(dir.path() / "old.lance.deprecated"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.lance.deprecated.deprecated"));
}

TEST(VectorStoreLayout, MetadataIsConvertedToColumns) {
  namespace json = boost::json;
  struct Case {
    const char* name;
    json::object metadata;
    const char* expected;  // source_page|year|chunk_index|chunk_type|block_type|bbox|image_refs
  };
  // Numbers are cut toward zero, so 3.9 gives 3 and -2.7 gives -2. Text must be a whole integer:
  // "2021" is taken, while "19.5" and "p3" fall back to 0. Box values become floats, image names
  // become texts.
  const std::vector<Case> cases = {
      {"absent", {}, "0|0|0|chunk|paragraph|[]|[]"},
      {"nulls and empty texts",
       {{"source_page", nullptr}, {"year", ""}, {"bbox", nullptr}, {"image_refs", nullptr}},
       "0|0|0|chunk|paragraph|[]|[]"},
      {"integral box as floats", {{"bbox", json::array{1, 2, 3, 4}}}, "0|0|0|chunk|paragraph|[1.0, 2.0, 3.0, 4.0]|[]"},
      {"lenient integers",
       {{"source_page", 3.9}, {"year", "2021"}, {"chunk_index", -2.7}},
       "3|2021|-2|chunk|paragraph|[]|[]"},
      {"unconvertible integers", {{"source_page", "p3"}, {"year", "19.5"}}, "0|0|0|chunk|paragraph|[]|[]"},
      {"texts kept",
       {{"chunk_type", "summary"}, {"block_type", "table"}, {"bbox", json::array{0.5, "7"}}},
       "0|0|0|summary|table|[0.5, 7.0]|[]"},
      {"image names escaped",
       {{"image_refs", json::array{"图1.png", 3}}},
       "0|0|0|chunk|paragraph|[]|[\"\\u56fe1.png\", \"3\"]"},
  };
  test::TempDir dir;
  VectorStore store(dir.path());
  std::vector<UpsertChunk> chunks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    UpsertChunk chunk = make_chunk(test::numbered("c", i), "p", seeded_vector(static_cast<std::uint32_t>(i), 4));
    // Replaces the whole object, dropping what make_chunk had put there; the paper_id in the JSON
    // expected below is empty for that reason.
    chunk.metadata = cases[i].metadata;
    // A key without a column must not make the write fail; it does not come back in to_json()
    // either.
    chunk.metadata["local_chunk_id"] = "dropped";
    chunks.push_back(std::move(chunk));
  }
  store.upsert(chunks);

  SqliteConnection db = SqliteConnection::open_read_only(dir.path() / "vectors.db");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SqliteStatement row = db.prepare(
        "SELECT source_page || '|' || year || '|' || chunk_index || '|' || chunk_type || '|' || block_type || '|' || "
        "bbox || '|' || image_refs FROM chunks WHERE id = ?");
    row.bind(1, test::numbered("c", i));
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), cases[i].expected) << cases[i].name;
  }
  // Ids follow the order of the cases: c6 is the one with image names, c2 the one with the
  // integral box.
  const auto meta = store.get_chunk_meta("c6");
  ASSERT_TRUE(meta);
  // The number 3 went in and the text "3" comes back, since conversion happens on writing.
  EXPECT_EQ(meta->image_refs, (json::array{"图1.png", "3"}));
  EXPECT_EQ(pyjson::dumps(meta->to_json()),
            "{\"paper_id\": \"\", \"chunk_index\": 0, \"source_page\": 0, \"section_title\": \"\", "
            "\"chunk_type\": \"chunk\", \"file_hash\": \"\", \"year\": 0, \"heading_path\": \"\", "
            "\"block_type\": \"paragraph\", \"bbox\": [], \"image_refs\": [\"\\u56fe1.png\", \"3\"]}");
  EXPECT_EQ(store.get_chunk_meta("c2")->bbox, (json::array{1.0, 2.0, 3.0, 4.0}));
}

}  // namespace
}  // namespace rag
