/*
 * Matches a run's file hash against the paper row, either passed in or read now; a missing row
 * counts as not current.
 */
#include "ingestion/paper_presence.hpp"

#include "base/json_members.hpp"
#include "stores/metadata/sqlite_store.hpp"

namespace rag {

bool paper_is_current(const std::optional<boost::json::object>& paper, const PipelineContext& ctx) {
  return paper && string_member(*paper, "file_hash") == ctx.file_hash;
}

bool paper_is_current(SQLiteStore& sqlite, const PipelineContext& ctx) {
  return paper_is_current(sqlite.get_paper(ctx.paper_id), ctx);
}

}  // namespace rag
