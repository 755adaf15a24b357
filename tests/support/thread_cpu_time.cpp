#include "support/thread_cpu_time.hpp"

#include <algorithm>
#include <ctime>

namespace rag::test {
namespace {

double cpu_seconds_of(const std::function<void(std::size_t)>& run, std::size_t n) {
  const double start = thread_cpu_seconds();
  run(n);
  return thread_cpu_seconds() - start;
}

}  // namespace

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double cpu_time_growth(const std::function<void(std::size_t)>& run, std::size_t n) {
  double small = cpu_seconds_of(run, n);
  for (int repeat = 1; repeat < 3; ++repeat) small = std::min(small, cpu_seconds_of(run, n));
  // The large input is timed twice as well: a busy machine's page faults and cache misses can
  // inflate a single run's CPU time.
  const double large = std::min(cpu_seconds_of(run, 10 * n), cpu_seconds_of(run, 10 * n));
  return large / std::max(small, 1e-6);
}

}  // namespace rag::test
