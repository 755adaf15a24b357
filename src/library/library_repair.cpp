#include "library/library_repair.hpp"

#include "ingestion/orchestrator/interrupted_imports.hpp"
#include "ingestion/orchestrator/rollback.hpp"
#include "ingestion/types.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/vectors/vector_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace rag {

namespace fs = std::filesystem;

namespace {

//! Removes the index entries of paper ids that have no paper row; the keyword index is left
//! to be compacted and saved by the caller.
std::size_t remove_orphans(const LibraryReport& report, LibraryStores stores) {
  std::set<std::string> orphans;
  for (const LibraryFinding& f : report.findings)
    if (f.kind == FindingKind::kOrphanEntries || f.kind == FindingKind::kOrphanSummary) orphans.insert(f.paper_id);
  for (const std::string& paper_id : orphans) {
    stores.vectors.delete_by_paper(paper_id);
    stores.keywords.delete_by_paper(paper_id, false);
  }
  return orphans.size();
}

}  // namespace

RepairSummary repair_library(const LibraryReport& report, const fs::path& deployment_root, LibraryStores stores) {
  RepairSummary summary;
  const bool has_repeats = std::any_of(report.findings.begin(), report.findings.end(), [](const LibraryFinding& f) {
    return f.kind == FindingKind::kRepeatedKeywordEntry;
  });
  if (has_repeats) summary.repeated_entries = stores.keywords.remove_repeated_entries();
  summary.orphan_papers = remove_orphans(report, stores);
  if (summary.repeated_entries > 0 || summary.orphan_papers > 0) {
    stores.keywords.rebuild_index();
    stores.keywords.persist();
  }

  std::set<std::string> stalled;
  for (const LibraryFinding& f : report.findings)
    if (f.kind == FindingKind::kStalledImport) stalled.insert(f.paper_id);
  // With the service stopped, a stalled import is one the next start would record as
  // interrupted, resumable from the stage it failed in; its index entries go with it.
  if (!stalled.empty()) summary.failed_papers += recover_interrupted_imports(stores.stages, stores.sqlite);

  for (const LibraryFinding& f : report.findings) {
    if ((f.kind == FindingKind::kIndexIncomplete || f.kind == FindingKind::kCompletedWithoutChunks) &&
        !stalled.contains(f.paper_id)) {
      record_resumable_failure(stores.stages, stores.sqlite, f.paper_id, kIndexIncomplete,
                               std::string(stage_value(PipelineStage::kIndex)));
      ++summary.failed_papers;
    } else if (f.kind == FindingKind::kUnreferencedUpload) {
      if (fs::remove(deployment_root / f.file)) ++summary.removed_files;
    }
  }
  return summary;
}

std::string describe(const RepairSummary& s) {
  return fmt::format("已修复: 删除孤立条目 {} 篇, 删除重复关键词条目 {} 条, 标记为失败可继续导入 {} 篇, 删除文件 {} 个",
                     s.orphan_papers, s.repeated_entries, s.failed_papers, s.removed_files);
}

}  // namespace rag
