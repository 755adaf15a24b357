// The short human summary `ragctl status` prints from a scrape of GET /metrics: library size,
// the import limit's runs, failed imports by error code, what the stores of paid results saved,
// and search latency percentiles estimated from the histogram buckets. Counters count since
// the service started.
#pragma once

#include "metrics/exposition_parser.hpp"

#include <optional>
#include <string>

namespace rag::metrics {

//! The summary lines, each ending in "\n"; now_seconds (since the Unix epoch) gives the uptime
//! when the exposition holds the process start time.
std::string summarize_status(const Exposition& exposition, std::optional<double> now_seconds);

}  // namespace rag::metrics
