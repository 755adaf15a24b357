/*
 * Turns findings and whole reports into single lines of text. describe words one finding by its
 * kind, and summarize closes a report with its totals. Both the totals and agrees() rest on
 * unreferenced_uploads(), which sets stray files apart from real disagreements.
 */
#include "library/library_report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rag {

// Prints just the fields that the kind fills in; a new FindingKind needs its own case here.
std::string describe(const LibraryFinding& f) {
  switch (f.kind) {
    case FindingKind::kIndexIncomplete:
      return fmt::format("索引不完整: paper={} chunk_count={} vectors={} keywords={}", f.paper_id, f.chunk_count,
                         f.vector_rows, f.keyword_entries);
    case FindingKind::kCompletedWithoutChunks:
      return fmt::format("已完成但没有分块: paper={}", f.paper_id);
    case FindingKind::kStalledImport:
      return fmt::format("导入停滞: paper={} status={} (没有导入在运行, 既未完成也未失败)", f.paper_id, f.status);
    case FindingKind::kOrphanEntries:
      return fmt::format("论文不存在的索引条目: paper={} vectors={} keywords={}", f.paper_id, f.vector_rows,
                         f.keyword_entries);
    case FindingKind::kOrphanSummary:
      return fmt::format("论文不存在的摘要: paper={}", f.paper_id);
    case FindingKind::kRepeatedKeywordEntry:
      return fmt::format("重复的关键词条目: chunk={} entries={}", f.chunk_id, f.keyword_entries);
    case FindingKind::kMissingFile:
      return fmt::format("文件缺失: paper={} file={}", f.paper_id, f.file);
    case FindingKind::kUnreferencedUpload:
      return fmt::format("没有论文引用的文件: file={}", f.file);
  }
  // Reached only when kind holds a value outside the cases above; the line is then empty.
  return {};
}

// Counted afresh on each call, so it follows changes to findings.
std::size_t LibraryReport::unreferenced_uploads() const {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const LibraryFinding& f) {
    return f.kind == FindingKind::kUnreferencedUpload;
  }));
}

// With 10 papers and 5 findings, 2 of them unreferenced uploads, the line reports 3 disagreements
// and then the 2 files. A library can therefore be said to agree and still have stray uploads
// named.
std::string summarize(const LibraryReport& report) {
  std::string line = report.agrees()
                         ? fmt::format("合计: 论文 {} 篇, 存储与文件一致", report.papers)
                         : fmt::format("合计: 论文 {} 篇, 发现 {} 处不一致", report.papers, report.disagreements());
  if (report.importing > 0) line += fmt::format(", 导入中未比对 {} 篇", report.importing);
  if (const std::size_t stray = report.unreferenced_uploads(); stray > 0)
    line += fmt::format(", 没有论文引用的上传文件 {} 个(--repair 可删除)", stray);
  return line;
}

}  // namespace rag
