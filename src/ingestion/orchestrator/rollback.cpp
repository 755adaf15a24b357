/*
 * Cleans up after failed imports at two depths: a rollback clears the index data but keeps the
 * paper for a resume, and the re-import path deletes the paper's row and progress as well. Both
 * share one index clean-up that logs its failures and carries on. The functions work on the
 * calling thread, except cleanup_failed_paper, which moves the rollback to the worker pool.
 */
#include "ingestion/orchestrator/rollback.hpp"

#include "base/async.hpp"
#include "base/json_members.hpp"
#include "base/log.hpp"
#include "stores/metadata/sqlite_store.hpp"

namespace rag {

// Each removal has its own try block, so a failure in the vectors does not keep the keyword
// entries from being removed. The formats are passed as runtime strings and are not checked at
// compile time: each must fit two arguments, in the order id, failure.
bool remove_paper_index_data(StageOperations& stages, const std::string& paper_id, std::string_view vector_warning,
                             std::string_view keyword_warning) {
  bool removed = true;
  try {
    stages.remove_paper_vectors(paper_id);
  } catch (const std::exception& e) {
    removed = false;
    log::larkspur().warn(fmt::runtime(vector_warning), paper_id, e.what());
  }
  try {
    stages.remove_paper_keywords(paper_id);
  } catch (const std::exception& e) {
    removed = false;
    log::larkspur().warn(fmt::runtime(keyword_warning), paper_id, e.what());
  }
  return removed;
}

void roll_back_paper(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id,
                     std::optional<std::string> error_msg) {
  const bool index_removed = remove_paper_index_data(stages, paper_id, "回滚: vector_store 清理失败 paper={}: {}",
                                                     "回滚: BM25 清理失败 paper={}: {}");
  try {
    // The record counts what is left: nothing once the index entries are gone.
    if (index_removed) sqlite.update_chunk_count(paper_id, 0);
    boost::json::object fields{{"status", "failed"}};
    // The key is set in both cases; without a message it is passed as null instead of being left
    // out.
    if (error_msg)
      fields["error_msg"] = *error_msg;
    else
      fields["error_msg"] = nullptr;
    sqlite.update_paper(paper_id, fields);
  } catch (const std::exception& e) {
    log::larkspur().warn("回滚: paper status 更新失败 paper={}: {}", paper_id, e.what());
  }
  log::larkspur().info("部分清理完成: paper={} vector_store/bm25 已清除, paper/progress/MinerU 保留", paper_id);
}

void record_resumable_failure(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id,
                              const std::string& error_msg, const std::string& resume_stage,
                              std::optional<std::string> error_code) {
  // Comes first and logs its own failures, so a store that cannot clear its index data does not
  // prevent the record below.
  roll_back_paper(stages, sqlite, paper_id, error_msg);
  // The record keeps the file of its first save; a paper without one is described by its row.
  const auto record = sqlite.get_progress(paper_id);
  // When the paper row is missing too, an empty object stands in for it.
  const boost::json::object source = record ? *record : sqlite.get_paper(paper_id).value_or(boost::json::object{});
  // The event number continues the record's own: 7 becomes 8, and a paper without a record starts
  // at 1. Since the stage itself says "failed", the stage to resume from goes into stage_detail.
  sqlite.save_progress(paper_id, string_member(source, "file_path"), string_member(source, "file_hash"),
                       ProgressSave{.stage = "failed",
                                    .error_msg = error_msg,
                                    .error_code = std::move(error_code),
                                    .event_seq = record ? int64_member(*record, "event_seq") + 1 : 1,
                                    .stage_detail = resume_stage,
                                    .percent = 0});
  sqlite.fail_unfinished_import_logs(paper_id, error_msg);
}

// The closure captures by reference, which holds because this coroutine stays suspended until the
// work is done; stages, sqlite and context must outlive that wait.
boost::asio::awaitable<void> cleanup_failed_paper(StageOperations& stages, SQLiteStore& sqlite,
                                                  const PipelineContext& context,
                                                  std::optional<std::string> error_msg) {
  // Index removal rewrites the stores: it runs on the worker pool.
  co_await run_blocking([&] { roll_back_paper(stages, sqlite, context.paper_id, std::move(error_msg)); });
}

// A failed index removal does not stop the two deletes. The paper row goes last, so it is still
// there if deleting the progress record throws.
void cleanup_for_reimport(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id) {
  remove_paper_index_data(stages, paper_id, "reimport 清理 vector_store 失败 paper={}: {}",
                          "reimport 清理 BM25 失败 paper={}: {}");
  sqlite.delete_progress(paper_id);
  sqlite.hard_delete_paper(paper_id);
}

}  // namespace rag
