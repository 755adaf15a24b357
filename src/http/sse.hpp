// Server-sent events framing: named events with ids and data lines, and comment lines.
#pragma once

#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace rag::http {

//! One event: "event:", optional "id:", one "data:" line per line of data, then a blank line.
std::string sse_event(std::string_view event, std::string_view data, std::optional<std::string_view> id = {});

//! The field that sets the client's reconnection delay ("retry: N"), to lead an event or comment.
std::string sse_retry(int milliseconds);

//! One comment line (": text") followed by a blank line.
std::string sse_comment(std::string_view text);

//! A streamed 200 answer with the event-stream headers; writer produces the events.
Response sse_response(std::function<boost::asio::awaitable<void>(ResponseStream&)> writer);

}  // namespace rag::http
