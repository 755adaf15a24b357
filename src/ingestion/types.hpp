// The records that travel through an import: chunks with their source anchors, the pipeline
// stages with their share of the overall progress, and the working context of one run.
#pragma once

#include "pipeline_types/content_block.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

//! Where a chunk's text comes from in the source PDF.
struct Anchor {
  std::string anchor_id;
  int page = 0;              //!< 1-based; 0 when unknown
  std::vector<double> bbox;  //!< empty when unknown
  std::string block_type = "paragraph";
  std::vector<std::string> heading_path;
  int char_start = 0;
  int char_end = 0;
  std::string source_file_path;
  std::string block_id;
  std::string parent_anchor_id;
  std::string source_text_hash;
};

//! One unit of indexed text.
struct Chunk {
  std::string chunk_id;
  std::string content;
  std::vector<Anchor> anchors;
  int token_count = 0;
  std::string section_title;
  int section_level = 0;
  std::string chunk_type = "paragraph";
  std::string parent_chunk_id;
  std::vector<std::string> image_refs;
};

//! The stages of an import, by their lowercase text values.
enum class PipelineStage { kPending, kParse, kClean, kChunk, kEmbed, kIndex, kDone, kFailed };

//! The lowercase text value of a stage ("parse", "embed", ...).
std::string_view stage_value(PipelineStage stage);
//! The stage of a text value, or nullopt for any other text.
std::optional<PipelineStage> parse_stage(std::string_view value);
//! Low end of the stage's share of the overall percentage.
int stage_low(PipelineStage stage);
//! High end of the stage's share of the overall percentage.
int stage_high(PipelineStage stage);
//! Start percent of a text value; 0 for a text that is not a stage value.
int start_percent(std::string_view value);

//! The five working stages in running order (positions 0 to 4).
inline constexpr std::array<PipelineStage, 5> kWorkingStages = {
    PipelineStage::kParse, PipelineStage::kClean, PipelineStage::kChunk, PipelineStage::kEmbed, PipelineStage::kIndex};

//! Side products of the parse stage.
struct MineruMetadata {
  ContentList content_list;
};

//! The working record of one import run, filled in place by the stages.
struct PipelineContext {
  std::string paper_id;
  std::string file_path;  //!< absolute path of the PDF on disk
  std::string file_name;  //!< display name
  std::string file_hash;
  std::int64_t file_size = 0;
  int total_pages = 0;
  std::string raw_markdown;
  MineruMetadata mineru_metadata;
  std::vector<std::string> images;  //!< set empty by the parse stage; nothing reads it
  std::string cleaned_markdown;
  std::vector<Chunk> chunks;
  std::vector<std::vector<float>> embeddings;
  std::string parse_backend = "ocr";
  int table_rows = 0;
};

}  // namespace rag
