// Work over a long list of rows spread across the cores: the list is cut into one range per
// core and the calling thread takes the first, so a scan that memory bandwidth bounds reads with
// every core at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace rag {

//! Calls fn(first, count) over ranges that together cover [0, rows) once, on every core when
//! `split` holds and on the calling thread alone otherwise; returns when all ranges are done.
template <typename Fn>
void for_row_ranges(std::size_t rows, bool split, const Fn& fn) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  if (!split || workers == 1) {
    fn(std::size_t{0}, rows);
    return;
  }
  const std::size_t share = (rows + workers - 1) / workers;
  std::vector<std::jthread> extra_threads;
  extra_threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(rows, w * share);
    const std::size_t end = std::min(rows, begin + share);
    extra_threads.emplace_back([&fn, begin, end] { fn(begin, end - begin); });
  }
  fn(std::size_t{0}, std::min(rows, share));
}

}  // namespace rag
