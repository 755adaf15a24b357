/*
 * One constant table holds the text value and percentage range of each import stage, and every
 * lookup here reads from it.
 */
#include "ingestion/types.hpp"

namespace rag {
namespace {

struct StageInfo {
  PipelineStage stage;
  std::string_view value;
  int low;
  int high;
};

// Rows must follow the enumerator order of PipelineStage, because info() uses the enum's integer
// value as the index.
constexpr StageInfo kStages[] = {
    {PipelineStage::kPending, "pending", 0, 0}, {PipelineStage::kParse, "parse", 0, 60},
    {PipelineStage::kClean, "clean", 60, 60},   {PipelineStage::kChunk, "chunk", 60, 61},
    {PipelineStage::kEmbed, "embed", 61, 97},   {PipelineStage::kIndex, "index", 97, 100},
    {PipelineStage::kDone, "done", 100, 100},   {PipelineStage::kFailed, "failed", 0, 0},
};

const StageInfo& info(PipelineStage stage) { return kStages[static_cast<int>(stage)]; }

}  // namespace

std::string_view stage_value(PipelineStage stage) { return info(stage).value; }

std::optional<PipelineStage> parse_stage(std::string_view value) {
  for (const auto& s : kStages)
    if (s.value == value) return s.stage;
  return std::nullopt;
}

int stage_low(PipelineStage stage) { return info(stage).low; }

int stage_high(PipelineStage stage) { return info(stage).high; }

// "embed" gives 61, while an unknown text gives 0, the same as "pending" and "failed".
int start_percent(std::string_view value) {
  const auto stage = parse_stage(value);
  return stage ? stage_low(*stage) : 0;
}

}  // namespace rag
