// The HTTP/1.1 server on the event loop: keep-alive connections, bounded heads and buffered
// bodies, per-read time-outs, routing, binding (422), error answers and streamed responses.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace rag::http {

//! A body beyond its limit is refused with 413 before any of it is read (declared length) or as
//! soon as the limit is passed (chunked); a malformed request gets 400, an oversized head 431, a
//! connection beyond the connection limit 503.
struct ServerLimits {
  std::size_t header_limit = 64 * 1024;                           //!< bytes of request line + headers
  std::uint64_t buffered_body_limit = 16 * 1024 * 1024;           //!< bodies read whole (JSON)
  std::optional<std::uint64_t> streamed_body_limit = 1ull << 30;  //!< uploads read in blocks; none: no limit
  std::chrono::seconds idle_timeout{75};                          //!< waiting for the next request
  std::chrono::seconds read_timeout{300};                         //!< each read of a request
  std::chrono::seconds write_timeout{300};                        //!< each write of a full answer
  std::chrono::seconds linger_timeout{5};  //!< unread request bytes drained after a refusal, so the client sees it
  std::chrono::seconds head_timeout{10};   //!< the first request head of a connection
  std::size_t max_connections = 0;         //!< open connections; one more is answered 503 and closed; 0: no limit
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Router& router, ServerLimits limits = {});
  ~HttpServer();

  //! Binds and listens on host:port (port 0 picks a free one); throws on failure.
  void listen(const std::string& host, unsigned short port);
  //! The bound port.
  unsigned short port() const;
  //! Starts accepting connections on the event loop.
  void start();
  //! Stops accepting; open connections end with their current request.
  void stop();
  //! Requests read and not yet answered (a streamed answer counts until its stream begins).
  std::size_t requests_in_flight() const { return sessions_->requests_in_flight; }

 private:
  struct Sessions;
  using RequestHead = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  //! How a connection goes on after one request was answered.
  struct ExchangeEnd {
    bool keep = false;            //!< it waits for the next request
    bool unread_request = false;  //!< the client may still be sending
  };

  boost::asio::awaitable<void> accept_loop();
  //! Answers the requests of one connection, one after another, until it closes.
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  //! Reads the next request head: the first of a connection within the head time-out, a later one
  //! within the idle time-out, counted meanwhile as an idle connection that may be shed.
  boost::asio::awaitable<boost::system::error_code> read_head(boost::beast::tcp_stream& stream,
                                                              boost::beast::flat_buffer& buffer, RequestHead& head,
                                                              bool first);
  //! Answers the request whose head was read: refuses a declared body beyond its limit, reads
  //! the body as its route wants it, runs the request and writes the answer.
  boost::asio::awaitable<ExchangeEnd> exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                               RequestHead& head, Sessions& sessions);
  //! Reads the body, in blocks while the handler runs or whole before it, and runs the request;
  //! a body that cannot be read is answered with its refusal, or nullopt when nobody is left to
  //! answer. Clears body_complete when the body was not read to its end.
  boost::asio::awaitable<std::optional<Response>> read_and_dispatch(boost::beast::tcp_stream& stream,
                                                                    boost::beast::flat_buffer& buffer,
                                                                    RequestHead& head, BodyMode mode,
                                                                    std::optional<std::uint64_t> body_limit,
                                                                    Request& request, bool& body_complete);
  //! Writes an answer, whole or as its stream produces it.
  boost::asio::awaitable<void> write_response(boost::beast::tcp_stream& stream, Response response, unsigned version,
                                              bool keep_alive);
  //! Answers a connection beyond the connection limit with 503 and closes it.
  boost::asio::awaitable<void> refuse_connection(boost::asio::ip::tcp::socket socket);
  //! Closes up to `count` of the connections that wait for their next request, oldest first.
  void shed_idle_connections(std::size_t count);
  //! Writes a complete (not streamed) answer.
  boost::asio::awaitable<void> write_answer(boost::beast::tcp_stream& stream, Response response, unsigned version,
                                            bool keep_alive);

  boost::asio::io_context& ioc_;
  const Router& router_;
  ServerLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  //! What the server and its sessions keep count of together, touched only on the event loop's
  //! thread. Each session holds it too: a session's frame may be destroyed after the server,
  //! when the event loop that holds the frame is, and its counts end with it.
  struct Sessions {
    std::size_t open_connections = 0;                   // sessions running
    std::list<boost::beast::tcp_stream*> idle_streams;  // keep-alive sessions waiting, oldest first; null once shed
    std::size_t requests_in_flight = 0;                 // heads read and not yet answered
    bool stopped = false;                               // after stop(), answers close their connection
  };
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

//! Runs one request through routing, binding and the handler, turning failures into answers.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& request);

}  // namespace rag::http
