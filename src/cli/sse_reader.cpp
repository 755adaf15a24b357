/*
 * Splits a stream that arrives in arbitrary pieces into lines and gathers their fields into
 * events. feed appends each piece to pending_ and hands the complete lines to take_line, which
 * fills event_ until a blank line dispatches it. Both keep their state between calls, so one
 * reader must serve one stream.
 */
#include "cli/sse_reader.hpp"

namespace rag::cli {

std::vector<SseEvent> SseReader::feed(std::string_view piece) {
  pending_.append(piece);
  std::vector<SseEvent> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line, out);
  }
  // Runs after the loop because the line views point into pending_. After "data: a\nda" the rest
  // "da" waits for the next piece.
  pending_.erase(0, start);
  return out;
}

void SseReader::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // An event without a data line is dropped, together with its name and id.
    if (has_data_) out.push_back(std::move(event_));
    event_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.name = value.empty() ? "message" : std::string(value);
  } else if (field == "data") {
    if (has_data_) event_.data += '\n';
    event_.data += value;
    has_data_ = true;
  } else if (field == "id") {
    event_.id = std::string(value);
  }
}

}  // namespace rag::cli
