#include "cli/progress_follower.hpp"

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "cli/sse_reader.hpp"
#include "pipeline_types/errors.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <optional>

namespace rag::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

//! The stream sends a comment every 5 seconds; this long without a byte means it is gone.
constexpr std::chrono::seconds kSilenceLimit{60};

//! Times a stream that ended early is opened again.
constexpr int kReopenLimit = 5;

//! How long a retryable failure is watched for the service's own retry, and how often.
constexpr double kRetryWatchSeconds = 10;
constexpr double kRetryLookSeconds = 0.5;

//! The service waits at least half a second after a failure before it retries, while the two
//! records of one failure are written together: a failure this much later is the retry's.
constexpr double kRetryFailureGap = 0.4;

std::optional<double> written_at(const json::object& event) {
  return clock::parse_iso_seconds(string_member(event, "server_iso"));
}

struct StreamState {
  std::string last_event_id;  // sent as Last-Event-ID when the stream is opened again
  json::object last_event;
};

//! One opened stream, read to its end; the import's end stage, or nullopt when the stream
//! ended without it.
asio::awaitable<std::optional<std::string>> read_stream(AsyncService& service, const std::string& paper_id,
                                                        StreamState& state,
                                                        const std::function<void(const json::object&)>& on_event) {
  beast::tcp_stream stream = co_await service.connect();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/import/" + paper_id + "/progress", 11};
  req.set(bhttp::field::host, service.server().host);
  req.set(bhttp::field::accept, "text/event-stream");
  if (!state.last_event_id.empty()) req.set("Last-Event-ID", state.last_event_id);
  stream.expires_after(kSilenceLimit);
  co_await bhttp::async_write(stream, req, asio::use_awaitable);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  if (parser.get().result_int() != 200)
    throw std::runtime_error("进度流打开失败 (HTTP " + std::to_string(parser.get().result_int()) + ")");

  SseReader reader;
  std::array<char, 8192> block{};
  while (!parser.is_done()) {
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    boost::system::error_code ec;
    stream.expires_after(kSilenceLimit);
    co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && ec != bhttp::error::need_buffer) break;
    const std::size_t got = block.size() - parser.get().body().size;
    for (SseEvent& event : reader.feed(std::string_view(block.data(), got))) {
      const json::value value = pyjson::loads(event.data);
      if (!value.is_object()) continue;
      if (event.name == "message") {
        if (event.id) state.last_event_id = *event.id;
        state.last_event = value.as_object();
        on_event(state.last_event);
      } else if (event.name == "import_complete") {
        const json::value* stage = value.as_object().if_contains("stage");
        co_return stage && stage->is_string() ? std::string(stage->as_string()) : std::string("failed");
      }
    }
  }
  co_return std::nullopt;
}

//! Follows the stream to its "import_complete", opening it again when it ends early.
asio::awaitable<ImportEnd> follow_stream(AsyncService& service, const std::string& paper_id,
                                         const std::function<void(const json::object&)>& on_event) {
  StreamState state;
  for (int opened = 0;; ++opened) {
    std::optional<std::string> stage;
    try {
      stage = co_await read_stream(service, paper_id, state, on_event);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      // A broken stream is opened again below; a service that no longer answers ends the follow there.
    }
    if (stage) co_return ImportEnd{*stage, std::move(state.last_event)};
    if (opened + 1 >= kReopenLimit)
      throw ServiceUnreachable("进度流多次意外结束: " + service.url() + "/api/import/" + paper_id + "/progress");
  }
}

}  // namespace

asio::awaitable<ImportEnd> follow_import(AsyncService& service, std::string paper_id,
                                         std::function<void(const json::object&)> on_event) {
  ImportEnd first = co_await follow_stream(service, paper_id, on_event);
  const std::string code = string_member(first.last_event, "error_code");
  if (first.stage != "failed" || !disposition_for_text(code).retryable) co_return first;

  const std::optional<double> failed_at = written_at(first.last_event);
  for (double watched = 0; watched < kRetryWatchSeconds; watched += kRetryLookSeconds) {
    co_await sleep_for(kRetryLookSeconds);
    bool retrying = false;
    const std::function<void(const json::object&)> on_retry_event = [&](const json::object& event) {
      retrying = retrying || string_member(event, "stage") != "failed";
      if (retrying) on_event(event);
    };
    ImportEnd again = co_await follow_stream(service, paper_id, on_retry_event);
    const std::optional<double> again_at = written_at(again.last_event);
    const bool later_failure = failed_at && again_at && *again_at >= *failed_at + kRetryFailureGap;
    if (retrying || again.stage != "failed" || later_failure) co_return again;
  }
  co_return first;
}

}  // namespace rag::cli
