// Whether a failure means the storage is full: the same write fails again until space returns.
#pragma once

#include <exception>

namespace rag {

//! True for SQLite's "database or disk is full" and for a system error of no space left on the
//! device or over the disk quota.
bool is_storage_full(const std::exception& error);

}  // namespace rag
