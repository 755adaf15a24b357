#include "ingestion/orchestrator/interrupted_imports.hpp"

#include "base/json_members.hpp"
#include "base/log.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "ingestion/orchestrator/rollback.hpp"
#include "stores/metadata/sqlite_store.hpp"

namespace rag {

int recover_interrupted_imports(StageOperations& stages, SQLiteStore& sqlite) {
  int recovered = 0;
  for (const auto& record : sqlite.list_unfinished_progress()) {
    const std::string paper_id = string_member(record, "paper_id");
    if (!sqlite.get_paper(paper_id)) continue;
    const std::string reached = string_member(record, "stage");
    const std::string resume_stage(stage_value(kWorkingStages[PipelineOrchestrator::stage_position(reached)]));
    log::larkspur().warn("导入在服务停止时中断: paper={} stage={}, 已标记为失败, 可从 {} 继续", paper_id, reached,
                         resume_stage);
    record_resumable_failure(stages, sqlite, paper_id, kImportInterrupted, resume_stage);
    ++recovered;
  }
  return recovered;
}

}  // namespace rag
