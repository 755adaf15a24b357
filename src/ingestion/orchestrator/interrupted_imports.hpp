// Imports that were running when the process stopped (a crash, a kill, a shutdown that cancelled
// them, also between a failed attempt and its retry): found at start-up by their progress
// records and paper rows and recorded as failed and resumable.
#pragma once

#include "ingestion/stage_operations.hpp"

#include <string>

namespace rag {

class SQLiteStore;

//! The failure message of an import that the process stopped in the middle of.
inline constexpr const char* kImportInterrupted = "导入因服务停止而中断，可继续导入以从中断的阶段恢复";

//! For every progress record that is neither "done" nor "failed", and every paper that is
//! neither "completed" nor "failed" without such a record (stopped between a failed attempt and
//! its retry): removes the paper's partial index entries, marks the paper, its record and its
//! open import logs failed with kImportInterrupted, and keeps the stage it reached (the failed
//! stage) for a resume. Returns how many there were. Only for a library no run holds.
int recover_interrupted_imports(StageOperations& stages, SQLiteStore& sqlite);

}  // namespace rag
