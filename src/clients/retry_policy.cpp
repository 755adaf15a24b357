#include "clients/retry_policy.hpp"

#include <cmath>
#include <random>

namespace rag::clients {

namespace {

//! A uniform draw from [0, upper); 0 when upper is not positive.
double uniform_jitter(double upper) {
  if (upper <= 0) return 0.0;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, upper)(generator);
}

}  // namespace

double RetryPolicy::wait_after(int index) const {
  return base_backoff * std::pow(2.0, index) + uniform_jitter(max_jitter);
}

}  // namespace rag::clients
