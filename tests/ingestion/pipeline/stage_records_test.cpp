/*
 * These tests pin the ids, metadata and texts under which the chunks and the summary of a paper
 * are stored, plus the row count of a Markdown table. The functions under test are called directly
 * with values built in place, and metadata is compared as dumped JSON, so key order counts as well
 * as content.
 */
#include "ingestion/stage_records.hpp"

#include "base/py_json.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

namespace json = boost::json;

TEST(StageRecords, StoreIdsArePaddedToFourDigits) {
  EXPECT_EQ(storage_chunk_id("p1", 3), "p1:chunk_0003");
  EXPECT_EQ(storage_chunk_id("P", 7), "P:chunk_0007");
  // Four digits is a minimum width, not a limit: a longer index is written in full, so ids stay
  // distinct past 9999.
  EXPECT_EQ(storage_chunk_id("P", 12345), "P:chunk_12345");
  EXPECT_EQ(summary_chunk_id("P"), "P:summary");
}

TEST(StageRecords, ChunkMetadataFromTheFirstAnchorOrTheChunk) {
  Chunk chunk;
  chunk.chunk_id = "c3";
  chunk.section_title = "2.1 数据";
  chunk.chunk_type = "table";
  chunk.token_count = 42;
  Anchor first;
  first.page = 4;
  first.heading_path = {"2 方法", "2.1 数据"};
  first.block_type = "table";
  first.char_start = 10;
  first.char_end = 90;
  first.bbox = {1.0, 2.5};
  // Only the first anchor supplies the page, heading path, block type, offsets and box; the
  // second, empty one must leave no trace.
  chunk.anchors = {first, Anchor{}};
  EXPECT_EQ(pyjson::dumps(chunk_vector_metadata("p1", 3, chunk), {.ensure_ascii = false}),
            R"({"paper_id": "p1", "chunk_index": 3, "local_chunk_id": "c3", "section_title": "2.1 数据", )"
            R"("chunk_type": "table", "token_count": 42, "source_page": 4, "heading_path": "2 方法 > 2.1 数据", )"
            R"("block_type": "table", "char_start": 10, "char_end": 90, "bbox": [1.0, 2.5]})");

  chunk.anchors = {Anchor{}};  // an anchor without a box: no bbox key
  EXPECT_FALSE(chunk_vector_metadata("p1", 0, chunk).contains("bbox"));
  chunk.anchors.clear();
  chunk.chunk_type = "";
  // With neither an anchor nor a chunk type to draw on, the block type falls back to "paragraph"
  // and the position fields to zero or empty text.
  const auto bare = chunk_vector_metadata("p1", 0, chunk);
  EXPECT_EQ(bare.at("block_type").as_string(), "paragraph");
  EXPECT_EQ(bare.at("source_page").as_int64(), 0);
  EXPECT_EQ(bare.at("heading_path").as_string(), "");
}

TEST(StageRecords, SummaryTextFromTitleKeywordsAndAbstract) {
  // Empty, null and absent fields are skipped together with their label and line break, so a paper
  // with none of them gives an empty text.
  EXPECT_EQ(summary_text(json::object{{"title", "T"}, {"keywords", json::array{"a", "b"}}, {"abstract", ""}}),
            "标题: T\n关键词: a, b");
  EXPECT_EQ(summary_text(json::object{{"title", ""}, {"keywords", json::array{}}, {"abstract", nullptr}}), "");
  EXPECT_EQ(summary_text(json::object{}), "");
  EXPECT_EQ(summary_text(json::object{{"abstract", "摘"}}), "摘要: 摘");
  // Index -1 lies outside the range of real chunks, which count from 0.
  EXPECT_EQ(pyjson::dumps(summary_vector_metadata("P", 2024)),
            R"({"paper_id": "P", "chunk_index": -1, "chunk_type": "summary", "year": 2024, "source_page": 0, )"
            R"("is_summary": true})");
}

TEST(StageRecords, TableRowsCountHeaderAndDataRowsOnly) {
  // The header and two data rows make 3. The dash row and the plain text line do not count, and
  // spaces around a row do not matter.
  EXPECT_EQ(count_table_rows("| a | b |\n|---|:---:|\n| 1 | 2 |\n  | 3 | 4 |  \ntext"), 3);
  EXPECT_EQ(count_table_rows("| | |\n|  |"), 0);  // rows of empty cells
  EXPECT_EQ(count_table_rows(""), 0);
}

}  // namespace
}  // namespace rag
