// Work over a long list of rows spread across the cores: the list is cut into chunks that each
// core takes as it comes free, so a scan that memory bandwidth bounds reads with every core at
// once, and a core busy with other work for a while leaves more of the chunks to the others.
// The other cores' share is run by helper threads that live as long as the process, so a
// search starts no thread of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

namespace rag {

//! How many workers for_row_chunks runs with the same `split`.
inline std::size_t row_chunk_workers(bool split) {
  return split ? std::max(1u, std::thread::hardware_concurrency()) : 1;
}

//! Calls work(0) on the calling thread and work(1) ... work(workers - 1) on helper threads that
//! are free meanwhile; returns when every call begun has returned. A call whose helper was busy
//! with other work until the caller's own call returned is never made.
void run_with_row_chunk_helpers(std::size_t workers, const std::function<void(std::size_t)>& work);

//! Calls fn(worker, first, count) over chunks of at most `chunk_rows` rows that together cover
//! [0, rows) once, in order of `first` on each worker; worker is below row_chunk_workers(split)
//! and no two calls with the same worker run at once. Runs on every core when `split` holds and
//! on the calling thread alone otherwise; returns when all chunks are done.
template <typename Fn>
void for_row_chunks(std::size_t rows, std::size_t chunk_rows, bool split, const Fn& fn) {
  const std::size_t workers = row_chunk_workers(split);
  std::atomic<std::size_t> next{0};
  const auto work = [&](std::size_t worker) {
    for (;;) {
      const std::size_t first = next.fetch_add(chunk_rows, std::memory_order_relaxed);
      if (first >= rows) return;
      fn(worker, first, std::min(chunk_rows, rows - first));
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    run_with_row_chunk_helpers(workers, work);
  }
}

}  // namespace rag
