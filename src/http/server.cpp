#include "http/server.hpp"

#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <memory>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>

namespace rag::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Out of file descriptors: how long accepting pauses, and how many idle connections go meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kShedOnExhaustion = 16;
constexpr std::chrono::minutes kExhaustionLogInterval{1};
// Descriptors the accept loop leaves free for the service's own files, pipes and outgoing requests:
// a connection accepted within them is served, but the next waits until a connection ends.
constexpr int kDescriptorReserve = 16;

// Whether a newly accepted descriptor lies within the reserve below the process's soft limit
// (read each time: the limit may be lowered while the service runs).
bool within_descriptor_reserve(int descriptor) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(descriptor) + kDescriptorReserve >= limit.rlim_cur;
}

// The answer to a request the client got wrong, or nullopt when the connection merely ended or
// timed out (then nobody is left to answer).
std::optional<Response> refusal_for(const boost::system::error_code& ec) {
  static const boost::system::error_category& http_errors = make_error_code(bhttp::error::bad_method).category();
  if (ec == bhttp::error::header_limit) return Response::error(431, "Request header fields too large");
  if (ec == bhttp::error::body_limit) return Response::error(413, "Request body too large");
  if (ec.category() != http_errors || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  return Response::error(400, "Malformed HTTP request: " + ec.message());
}

// Reads a request body in blocks straight from the connection. A transport failure is kept, so
// that the session answers it whatever the handler made of the exception.
class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::buffer_body>& parser, std::chrono::seconds timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

  asio::awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    while (!parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      stream_.expires_after(timeout_);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kAsTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failure_ = ec;
        if (const auto refusal = refusal_for(ec)) throw HttpError(refusal->status, "request body refused");
        throw boost::system::system_error(ec);
      }
      const std::size_t got = size - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  //! The error that ended reading the body, if any.
  const boost::system::error_code& failure() const { return failure_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  std::chrono::seconds timeout_;
  boost::system::error_code failure_;  // first transport error, empty while reading went well
};

// Writes a streamed answer: raw bytes when the length is known, chunks otherwise.
class ConnectionResponseStream final : public ResponseStream {
 public:
  ConnectionResponseStream(beast::tcp_stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  asio::awaitable<void> write(std::string_view data) override {
    if (data.empty()) co_return;
    if (chunked_) {
      co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data.data(), data.size())),
                                 asio::use_awaitable);
    } else {
      co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
    }
  }

  bool client_gone() const override {
    char probe;
    const auto fd = const_cast<beast::tcp_stream&>(stream_).socket().native_handle();
    const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
  }

  asio::awaitable<void> finish() {
    if (chunked_) co_await asio::async_write(stream_, bhttp::make_chunk_last(), asio::use_awaitable);
  }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
};

// Counts a request as in flight from its head until end() or its own end, so that a shutdown
// can wait for the answers it owes.
class RequestCount {
 public:
  explicit RequestCount(std::size_t& count) : count_(&count) { ++*count_; }
  ~RequestCount() { end(); }
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;
  void end() {
    if (count_) --*count_;
    count_ = nullptr;
  }

 private:
  std::size_t* count_;  // null once ended
};

bool has_header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (beast::iequals(n, name)) return true;
  return false;
}

template <class Message>
void apply_headers(Message& m, const Response& r) {
  for (const auto& [n, v] : r.headers) m.set(n, v);
}

// Reads and drops what the client still sends, until it closes or the time is up, so that
// closing a connection with unread bytes does not reset it before the client read the answer.
asio::awaitable<void> discard_until_closed(beast::tcp_stream& stream, std::chrono::seconds timeout) {
  std::array<char, 64 * 1024> sink;
  stream.expires_after(timeout);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<Response> dispatch(const Router& router, Request& request) {
  const RouteMatch match = router.match(request.method, request.path);
  if (!match.route) {
    if (!match.path_known) co_return Response::error(404, "Not Found");
    Response refusal = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto method : match.allowed) {
      if (!allow.empty()) allow += ", ";
      allow += std::string(bhttp::to_string(method));
    }
    refusal.set_header("Allow", std::move(allow));
    co_return refusal;
  }
  const Route& route = *match.route;
  request.path_params = match.params;
  try {
    request.params = bind_query(request.query, route.query);
    if (route.json_body) request.json = bind_json_body(request.body, *route.json_body);
    co_return co_await route.handler(request);
  } catch (const ValidationError& e) {
    boost::json::object body;
    body["detail"] = e.errors();
    co_return Response::json(body, 422);
  } catch (const HttpError& e) {
    co_return Response::error(e.status(), e.what(), e.fields());
  } catch (const std::exception& e) {
    log::service().error("请求处理失败 {} {}: {}", std::string(bhttp::to_string(request.method)), request.path,
                         e.what());
    co_return Response::error(500, "Internal Server Error");
  }
}

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerLimits limits)
    : ioc_(ioc), router_(router), limits_(limits), acceptor_(ioc) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const std::string& host, unsigned short port) {
  tcp::resolver resolver(ioc_);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

unsigned short HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::start() { asio::co_spawn(ioc_, accept_loop(), asio::detached); }

void HttpServer::stop() {
  sessions_->stopped = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> HttpServer::accept_loop() {
  // The shortage is logged once, then again only after kExhaustionLogInterval without it.
  std::optional<std::chrono::steady_clock::time_point> last_exhaustion;
  auto make_room = [&](std::string_view cause) -> asio::awaitable<void> {
    // Retrying at once would spin: close idle connections, then wait a little.
    const auto now = std::chrono::steady_clock::now();
    if (!last_exhaustion || now - *last_exhaustion > kExhaustionLogInterval)
      log::service().error("文件描述符耗尽({}): 暂停接受连接, 关闭最久空闲的连接; 打开的连接 {}", cause,
                           sessions_->open_connections);
    last_exhaustion = now;
    shed_idle_connections(kShedOnExhaustion);
    asio::steady_timer pause(ioc_, kAcceptPause);
    co_await pause.async_wait(kAsTuple);
  };
  while (acceptor_.is_open()) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
        co_await make_room(ec.message());
      continue;
    }
    if (limits_.max_connections != 0 && sessions_->open_connections >= limits_.max_connections) {
      asio::co_spawn(ioc_, refuse_connection(std::move(socket)), asio::detached);
      continue;
    }
    const bool near_limit = within_descriptor_reserve(socket.native_handle());
    ++sessions_->open_connections;  // counted here, before the next accept, so that the limit holds at once
    asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    if (!near_limit) continue;
    const std::size_t open_at_limit = sessions_->open_connections;
    while (acceptor_.is_open() && sessions_->open_connections >= open_at_limit)
      co_await make_room("只剩留给服务自身文件的描述符");
  }
}

asio::awaitable<void> HttpServer::refuse_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await write_answer(stream, Response::error(503, "Too many open connections"), 11, false);
  } catch (const std::exception&) {
    // The client went away: nothing to tell it.
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void HttpServer::shed_idle_connections(std::size_t count) {
  // A shed entry stays, emptied, until its session removes it.
  for (auto it = sessions_->idle_streams.begin(); count > 0 && it != sessions_->idle_streams.end(); ++it) {
    if (!*it) continue;
    (*it)->close();
    *it = nullptr;
    --count;
  }
}

asio::awaitable<void> HttpServer::write_answer(beast::tcp_stream& stream, Response response, unsigned version,
                                               bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
  apply_headers(res, response);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(limits_.write_timeout);
  co_await bhttp::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> HttpServer::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The accept loop counted this connection; it ends with the session.
  const std::shared_ptr<Sessions> sessions = sessions_;
  const std::unique_ptr<std::size_t, void (*)(std::size_t*)> counted(&sessions->open_connections,
                                                                     [](std::size_t* open) { --*open; });
  beast::flat_buffer buffer;
  bool unread_request = false;  // the client may still be sending when the connection ends
  try {
    for (bool first = true;; first = false) {
      RequestHead head;
      const boost::system::error_code ec = co_await read_head(stream, buffer, head, first);
      if (ec) {
        if (auto refusal = refusal_for(ec)) {
          unread_request = true;
          co_await write_answer(stream, std::move(*refusal), 11, false);
        }
        break;
      }
      const ExchangeEnd end = co_await exchange(stream, buffer, head, *sessions);
      unread_request = end.unread_request;
      if (!end.keep) break;
    }
  } catch (const std::exception&) {
    // The client went away or a write failed: the connection simply ends.
    unread_request = false;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (unread_request) co_await discard_until_closed(stream, limits_.linger_timeout);
}

asio::awaitable<boost::system::error_code> HttpServer::read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                 RequestHead& head, bool first) {
  // A new connection must send its head soon; a kept-alive one may wait, but is the first to go
  // when descriptors run out.
  stream.expires_after(first ? limits_.head_timeout : limits_.idle_timeout);
  std::optional<std::list<beast::tcp_stream*>::iterator> idle;
  if (!first && buffer.size() == 0) idle = sessions_->idle_streams.insert(sessions_->idle_streams.end(), &stream);
  head.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  head.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, kAsTuple);
  if (idle) sessions_->idle_streams.erase(*idle);
  co_return ec;
}

asio::awaitable<HttpServer::ExchangeEnd> HttpServer::exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                              RequestHead& head, Sessions& sessions) {
  RequestCount in_flight(sessions.requests_in_flight);
  Request request;
  request.method = head.get().method();
  request.target = std::string(head.get().target());
  request.headers = head.get().base();
  split_target(request.target, request.path, request.query);
  const bool keep_alive = head.get().keep_alive();
  const unsigned version = head.get().version();

  const RouteMatch peek = router_.match(request.method, request.path);
  const BodyMode mode = peek.route ? peek.route->body_mode : BodyMode::kBuffered;
  const std::optional<std::uint64_t> body_limit =
      mode == BodyMode::kStreamed ? limits_.streamed_body_limit : limits_.buffered_body_limit;
  // A declared length beyond the limit is refused before a byte of the body is read.
  if (body_limit && head.content_length().value_or(0) > *body_limit) {
    co_await write_answer(stream, *refusal_for(bhttp::error::body_limit), version, false);
    co_return ExchangeEnd{.keep = false, .unread_request = true};
  }
  if (peek.route && beast::iequals(head.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
    co_await bhttp::async_write(stream, cont, asio::use_awaitable);
  }

  bool body_complete = true;
  std::optional<Response> response =
      co_await read_and_dispatch(stream, buffer, head, mode, body_limit, request, body_complete);
  if (!response) co_return ExchangeEnd{};
  const bool keep = keep_alive && body_complete && !sessions.stopped;
  // A streamed answer is no longer in flight once its stream begins.
  if (response->stream) in_flight.end();
  co_await write_response(stream, std::move(*response), version, keep);
  co_return ExchangeEnd{.keep = keep, .unread_request = !body_complete};
}

asio::awaitable<std::optional<Response>> HttpServer::read_and_dispatch(beast::tcp_stream& stream,
                                                                       beast::flat_buffer& buffer, RequestHead& head,
                                                                       BodyMode mode,
                                                                       std::optional<std::uint64_t> body_limit,
                                                                       Request& request, bool& body_complete) {
  const auto parser_body_limit = boost::make_optional(body_limit.has_value(), body_limit.value_or(0));
  if (mode == BodyMode::kStreamed) {
    bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(head));
    body_parser.body_limit(parser_body_limit);
    ParserBodyReader reader(stream, buffer, body_parser, limits_.read_timeout);
    request.body_reader = &reader;
    Response response = co_await dispatch(router_, request);
    body_complete = body_parser.is_done();
    if (reader.failure()) co_return refusal_for(reader.failure());
    co_return response;
  }
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(head));
  body_parser.body_limit(parser_body_limit);
  stream.expires_after(limits_.read_timeout);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, body_parser, kAsTuple);
  if (ec) {
    body_complete = false;
    co_return refusal_for(ec);
  }
  request.body = body_parser.release().body();
  co_return co_await dispatch(router_, request);
}

asio::awaitable<void> HttpServer::write_response(beast::tcp_stream& stream, Response response, unsigned version,
                                                 bool keep_alive) {
  if (!response.stream) {
    co_await write_answer(stream, std::move(response), version, keep_alive);
    co_return;
  }
  const bool chunked = !has_header(response, "Content-Length");
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
  apply_headers(res, response);
  res.keep_alive(keep_alive);
  if (chunked) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  stream.expires_never();
  co_await bhttp::async_write_header(stream, serializer, asio::use_awaitable);
  ConnectionResponseStream out(stream, chunked);
  co_await response.stream(out);
  co_await out.finish();
}

}  // namespace rag::http
