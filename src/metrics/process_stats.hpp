// The running process as the standard process_* metrics describe it, read from /proc/self
// (Linux only; a figure that cannot be read is absent).
#pragma once

#include <optional>

namespace rag::metrics {

struct ProcessStats {
  std::optional<double> resident_memory_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;  //!< the soft limit of open files
};

//! The figures of the calling process now (read at each scrape).
ProcessStats read_process_stats();

//! When the calling process started, in seconds since the Unix epoch (read once).
std::optional<double> read_process_start_time();

}  // namespace rag::metrics
