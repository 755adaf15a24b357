#include "clients/retry_policy.hpp"

namespace rag::clients {

double uniform_jitter(double upper) {
  if (upper <= 0) return 0.0;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, upper)(generator);
}

}  // namespace rag::clients
