// Reads a server-sent event stream as it arrives in pieces: field lines ("event:", "data:",
// "id:") gathered up to the blank line that dispatches them; comment lines are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag::cli {

struct SseEvent {
  std::string name = "message";  //!< the "event:" field, "message" when the event names none
  std::string data;              //!< the "data:" lines joined by "\n"
  std::optional<std::string> id;
};

class SseReader {
 public:
  //! Takes the next piece of the stream; returns the events it completes, in order.
  std::vector<SseEvent> feed(std::string_view piece);

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);

  std::string pending_;  // text after the last complete line
  SseEvent event_;       // fields of the event being gathered
  bool has_data_ = false;
};

}  // namespace rag::cli
