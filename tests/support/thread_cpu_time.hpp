// The calling thread's CPU time, for tests of how work grows with its input and of which thread
// does it; it does not depend on the speed or load of the machine as elapsed time does.
#pragma once

#include <cstddef>
#include <functional>

namespace rag::test {

//! CPU seconds the calling thread has used so far.
double thread_cpu_seconds();

//! A growth bound that linear and n log n work stays below (about 10, up to 35 where the larger
//! input no longer fits the caches) and quadratic work far above (about 100).
inline constexpr double kNearLinearGrowth = 50;

//! The calling thread's CPU time of run(10 n) divided by that of run(n) (the best of two runs at
//! 10 n and of three at n). About 10 for linear work, about 100 for quadratic work.
double cpu_time_growth(const std::function<void(std::size_t)>& run, std::size_t n);

}  // namespace rag::test
