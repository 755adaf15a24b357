/*
 * Builds the text of server-sent events piece by piece and wraps a writer coroutine in a streamed
 * response. The framing functions only return strings; the writer given to sse_response sends them
 * through its ResponseStream.
 */
#include "http/sse.hpp"

namespace rag::http {

std::string sse_event(std::string_view event, std::string_view data, std::optional<std::string_view> id) {
  std::string out;
  out.reserve(data.size() + 64);
  out += "event: ";
  out += event;
  out += "\r\n";
  if (id) {
    out += "id: ";
    out += *id;
    out += "\r\n";
  }
  // Cuts data at each '\n': "a\nb" gives two data lines, and empty data still gives one empty
  // line.
  std::size_t start = 0;
  for (;;) {
    const auto nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += "\r\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\r\n";
  return out;
}

// No blank line follows, so the field joins whatever event or comment comes next.
std::string sse_retry(int milliseconds) { return "retry: " + std::to_string(milliseconds) + "\r\n"; }

std::string sse_comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\r\n\r\n";
  return out;
}

Response sse_response(std::function<boost::asio::awaitable<void>(ResponseStream&)> writer) {
  Response r;
  r.set_header("Content-Type", "text/event-stream; charset=utf-8");
  r.set_header("Cache-Control", "no-store");
  // Asks a buffering proxy such as nginx to pass events on at once.
  r.set_header("X-Accel-Buffering", "no");
  r.stream = std::move(writer);
  return r;
}

}  // namespace rag::http
