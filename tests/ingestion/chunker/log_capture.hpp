// Records what the "larkspur" logger writes while the object lives.
#pragma once

#include "base/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace rag::test {

class LogCapture {
 public:
  // The ring keeps the last 256 messages, so a test that logs more loses the oldest.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    log::larkspur().sinks().push_back(sink_);
  }
  ~LogCapture() {
    // Takes out only this object's sink. The sink list has no lock, so no other thread may log
    // while a capture is created or destroyed.
    auto& sinks = log::larkspur().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share the sink, and its destructor would detach it while the original was still
  // recording.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  //! Lines written so far, as "level message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace rag::test
