// Whether the paper a run works for is still the one in the library: a re-import of the same
// file or a permanent delete may clear it while the run waits, and the run then writes nothing.
#pragma once

#include "ingestion/types.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace rag {

class SQLiteStore;

//! The paper row, as read, exists and still names the file ctx.file_hash.
bool paper_is_current(const std::optional<boost::json::object>& paper, const PipelineContext& ctx);

//! The paper row of ctx.paper_id exists and still names the file ctx.file_hash.
bool paper_is_current(SQLiteStore& sqlite, const PipelineContext& ctx);

}  // namespace rag
