/*
 * Classifies an exception as storage full by its dynamic type and error code.
 */
#include "stores/sqlite/storage_full.hpp"

#include "stores/sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

namespace rag {

bool is_storage_full(const std::exception& error) {
  // An extended code keeps its primary code in the low byte: 778 & 0xff is 10, an I/O error, not
  // full.
  if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error))
    return (sqlite->result_code() & 0xff) == SQLITE_FULL;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code code = system->code();
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
  }
  return false;
}

}  // namespace rag
