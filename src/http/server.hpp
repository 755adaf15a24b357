// The HTTP/1.1 server on the event loop: keep-alive connections, bounded heads and buffered
// bodies, per-read time-outs, routing, binding (422), error answers and streamed responses.
#pragma once

#include "http/app_state.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace rag::http {

struct ServerLimits {
  std::size_t header_limit = 64 * 1024;                //!< bytes of request line + headers
  std::size_t buffered_body_limit = 64 * 1024 * 1024;  //!< bodies read whole (JSON)
  std::chrono::seconds idle_timeout{75};               //!< waiting for the next request
  std::chrono::seconds read_timeout{300};              //!< each read of a request
  std::chrono::seconds write_timeout{300};             //!< each write of a full answer
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Router& router, const AppState& state, ServerLimits limits = {});
  ~HttpServer();

  //! Binds and listens on host:port (port 0 picks a free one); throws on failure.
  void listen(const std::string& host, unsigned short port);
  //! The bound port.
  unsigned short port() const;
  //! Starts accepting connections on the event loop.
  void start();
  //! Stops accepting; open connections end with their current request.
  void stop();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  const Router& router_;
  const AppState& state_;
  ServerLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

//! Runs one request through routing, binding and the handler, turning failures into answers.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& request);

}  // namespace rag::http
