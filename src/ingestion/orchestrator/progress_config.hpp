// How often an import's progress is written and streamed, and how long a failure waits before
// its final record.
#pragma once

namespace rag {

struct ProgressConfig {
  double throttle_interval = 0.0;
  double throttle_ratio = 0.0;
  double failed_settle_delay = 0.0;
};

}  // namespace rag
