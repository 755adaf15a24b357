#include "ingestion/paper_presence.hpp"

#include "base/json_members.hpp"
#include "stores/sqlite_store.hpp"

namespace rag {

bool paper_is_current(SQLiteStore& sqlite, const PipelineContext& ctx) {
  const auto paper = sqlite.get_paper(ctx.paper_id);
  return paper && string_member(*paper, "file_hash") == ctx.file_hash;
}

}  // namespace rag
