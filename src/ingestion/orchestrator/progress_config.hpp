// How often an import's progress is written and streamed, and how long a failure waits before
// its final record.
#pragma once

namespace rag {

struct ProgressConfig {
  double throttle_interval = 0.2;    //!< seconds between two writes of one import's progress
  double throttle_ratio = 0.01;      //!< share of the total that is written without waiting
  double failed_settle_delay = 0.5;  //!< seconds a failure waits before its final record
};

}  // namespace rag
