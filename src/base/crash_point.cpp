#include "base/crash_point.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace rag {
namespace {

// The place RAG_CRASH_POINT names, read once.
class ChosenPoint {
 public:
  ChosenPoint() {
    const char* value = std::getenv("RAG_CRASH_POINT");
    if (!value || !*value) return;
    const std::string text(value);
    const auto at = text.rfind('@');
    name_ = text.substr(0, at);
    if (at != std::string::npos) hit_ = std::max(1L, std::atol(text.c_str() + at + 1));
    armed_ = true;
  }

  //! Counts a pass through `name`; true on the pass that must end the process.
  bool reached(std::string_view name) {
    if (!armed_ || name != name_) return false;
    return seen_.fetch_add(1) + 1 == hit_;
  }

 private:
  bool armed_ = false;
  std::string name_;
  long hit_ = 1;               // the pass that ends the process
  std::atomic<long> seen_{0};  // passes through the place so far
};

}  // namespace

void crash_point(std::string_view name) {
  static ChosenPoint point;
  if (point.reached(name)) ::kill(::getpid(), SIGKILL);
}

}  // namespace rag
