/*
 * Start-up recovery that goes through two lists from the store, unfinished progress records and
 * then stalled papers, and records each import found as a resumable failure. Both loops share one
 * lambda, which logs, records and counts.
 */
#include "ingestion/orchestrator/interrupted_imports.hpp"

#include "base/json_members.hpp"
#include "base/log.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "ingestion/orchestrator/rollback.hpp"
#include "stores/metadata/sqlite_store.hpp"

namespace rag {

int recover_interrupted_imports(StageOperations& stages, SQLiteStore& sqlite) {
  int recovered = 0;
  auto recover = [&](const std::string& paper_id, const std::string& reached, std::string_view resume_from) {
    // Going through stage_position turns text that names no working stage, such as "pending" or
    // "", into position 0, so such an import resumes from the first stage.
    const std::string resume_stage(stage_value(kWorkingStages[PipelineOrchestrator::stage_position(resume_from)]));
    log::larkspur().warn("导入在服务停止时中断: paper={} stage={}, 已标记为失败, 可从 {} 继续", paper_id, reached,
                         resume_stage);
    record_resumable_failure(stages, sqlite, paper_id, kImportInterrupted, resume_stage);
    ++recovered;
  };
  for (const auto& record : sqlite.list_unfinished_progress()) {
    const std::string paper_id = string_member(record, "paper_id");
    // A record whose paper no longer exists is skipped and not counted.
    if (!sqlite.get_paper(paper_id)) continue;
    const std::string reached = string_member(record, "stage");
    recover(paper_id, reached, reached);
  }
  // Stopped after a failed attempt and before its retry: the record names the failed stage.
  for (const auto& stalled : sqlite.list_stalled_papers()) {
    const std::string reached = string_member(stalled, "stage");
    recover(string_member(stalled, "paper_id"), reached.empty() ? "none" : reached,
            reached == "failed" ? string_member(stalled, "stage_detail") : std::string());
  }
  return recovered;
}

}  // namespace rag
