// How the CPU time of a computation grows with its input, for complexity tests that must not
// depend on the speed or load of the machine: only the calling thread's CPU time is counted.
#pragma once

#include <cstddef>
#include <functional>

namespace rag::test {

//! A growth bound that linear and n log n work stays well below and quadratic work far above.
inline constexpr double kNearLinearGrowth = 30;

//! The calling thread's CPU time of run(10 n) divided by that of run(n) (the best of three runs
//! at n). About 10 for linear work, about 100 for quadratic work.
double cpu_time_growth(const std::function<void(std::size_t)>& run, std::size_t n);

}  // namespace rag::test
