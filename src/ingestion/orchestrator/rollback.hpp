// Clean-up after failed imports: removing a failed attempt's index data while keeping the
// paper resumable, and removing a failed paper completely before its file is imported anew.
#pragma once

#include "ingestion/stage_operations.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace rag {

class SQLiteStore;

//! Removes the paper's vectors and keyword entries and marks it "failed" with error_msg;
//! keeps the paper, its progress record, import log and stored file. Never fails.
void roll_back_paper(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id,
                     std::optional<std::string> error_msg);

//! roll_back_paper, then records the failure where a resume and a progress stream find it: the
//! progress record says "failed" with error_msg and the stage to resume from (created from the
//! paper row when the paper has none) and error_code, and the paper's open import logs fail with
//! error_msg. Store failures of the last two writes reach the caller.
void record_resumable_failure(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id,
                              const std::string& error_msg, const std::string& resume_stage,
                              std::optional<std::string> error_code = std::nullopt);

//! roll_back_paper for a failed run of the pipeline.
boost::asio::awaitable<void> cleanup_failed_paper(StageOperations& stages, SQLiteStore& sqlite,
                                                  const PipelineContext& context, std::optional<std::string> error_msg);

//! Removes the paper's index data (failures logged), then its progress record and paper row
//! (failures reach the caller). Import logs and the stored file copy stay.
void cleanup_for_reimport(StageOperations& stages, SQLiteStore& sqlite, const std::string& paper_id);

//! The shared index clean-up: vectors, then keyword entries, each failure logged as a
//! warning built from the given formats (paper id, failure); true when both succeeded.
bool remove_paper_index_data(StageOperations& stages, const std::string& paper_id, std::string_view vector_warning,
                             std::string_view keyword_warning);

}  // namespace rag
