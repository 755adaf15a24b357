/*
 * Tests the condition before each sleep, so one that already holds returns at once; a limit of
 * zero never calls it.
 */
#include "support/eventually.hpp"

#include <thread>

namespace rag::test {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace rag::test
