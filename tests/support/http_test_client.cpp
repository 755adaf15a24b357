/*
 * Talks HTTP to a server on the loopback address in three ways: one well-formed request, raw bytes
 * followed by as many answers as come back, and a GET whose answer is searched while it arrives.
 * The first two turn parsed responses into HttpResult through result_of, while ArrivingAnswer
 * keeps the bytes unparsed. TestServer is the other end: it runs the event loop on its own thread,
 * so blocking clients can call it from the test's thread.
 */
#include "support/http_test_client.hpp"

#include "base/async.hpp"
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace rag::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Long enough for any machine, short enough that a request the server sits on fails the test.
constexpr std::chrono::seconds kAnswerTimeout{30};

HttpResult result_of(const bhttp::response<bhttp::string_body>& response) {
  HttpResult out;
  out.status = response.result_int();
  for (const auto& f : response) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lowered so that tests can look them up in one spelling; if a header is repeated,
    // the last value wins.
    out.headers[name] = std::string(f.value());
  }
  out.body = response.body();
  return out;
}

}  // namespace

std::string multipart_file(const std::string& filename, const std::string& content, const std::string& field) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // set replaces, so a caller can override the Host above, and of two headers with the same name
  // the later one is sent.
  for (const auto& [n, v] : headers) req.set(n, v);
  if (!body.empty() && req.find(bhttp::field::content_type) == req.end())
    req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.keep_alive(false);
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default size limit, which would make a large answer fail.
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  return result_of(parser.get());
}

std::vector<HttpResult> raw_exchange(unsigned short port, std::string_view bytes, bool end_request) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::vector<HttpResult> answers;
  std::exception_ptr failure;
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // tcp_stream applies its time-outs to asynchronous operations only, hence the coroutine.
        // This one deadline covers both the connect and the write.
        stream.expires_after(kAnswerTimeout);
        co_await stream.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        // A server that refuses early may close before taking every byte; its answer is still read.
        auto [write_error, written] =
            co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), as_tuple);
        if (write_error == beast::error::timeout)
          throw std::runtime_error("the server stopped reading and never answered");
        // The peer may already have closed the connection, in which case the shutdown fails
        // harmlessly.
        boost::system::error_code ignored;
        if (end_request) stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        // Lives outside the loop because a read may take in the start of the next answer; a buffer
        // per answer would lose those bytes.
        beast::flat_buffer buffer;
        for (;;) {
          // A parser handles a single message, so each answer needs a new one.
          bhttp::response_parser<bhttp::string_body> parser;
          parser.body_limit(boost::none);
          stream.expires_after(kAnswerTimeout);
          auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple);
          if (ec == beast::error::timeout) throw std::runtime_error("the server neither answered nor closed");
          // Ends on the server's close or any other read error; an answer cut off midway is not
          // added to the list.
          if (ec) break;
          answers.push_back(result_of(parser.get()));
        }
      },
      [&](const std::exception_ptr& e) { failure = e; });
  ioc.run();
  // An exception in the coroutine reaches the completion handler, not run(), so it is passed on to
  // the caller here.
  if (failure) std::rethrow_exception(failure);
  return answers;
}

struct ArrivingAnswer::Connection {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
};

ArrivingAnswer::ArrivingAnswer(unsigned short port, const std::string& target)
    : connection_(std::make_unique<Connection>()) {
  connection_->stream.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(connection_->stream.socket(), asio::buffer(request));
}

// Defined here because unique_ptr needs the complete Connection type to delete it.
ArrivingAnswer::~ArrivingAnswer() = default;

std::size_t ArrivingAnswer::read_until(std::string_view text) {
  for (;;) {
    // The search restarts after the last match, not at the newest block, so a text split over two
    // reads is still found. With "data: 1 data: 1" received, the first wait for "data: 1" returns
    // 7 and the second 15.
    if (const auto at = received_.find(text, searched_from_); at != std::string::npos) {
      searched_from_ = at + text.size();
      return searched_from_;
    }
    char block[4096];
    boost::system::error_code error;
    std::size_t bytes = 0;
    connection_->stream.expires_after(kAnswerTimeout);
    connection_->stream.async_read_some(asio::buffer(block), [&](boost::system::error_code ec, std::size_t n) {
      error = ec;
      bytes = n;
    });
    // run() leaves the context stopped when its work is done; without a restart the next run()
    // would return at once with nothing read. It finishes before the locals captured by the
    // handler go out of scope.
    connection_->ioc.restart();
    connection_->ioc.run();
    if (error == beast::error::timeout) throw std::runtime_error("nothing more arrived before " + std::string(text));
    if (error) throw std::runtime_error("the answer ended before " + std::string(text));
    received_.append(block, bytes);
  }
}

struct TestServer::Impl {
  Impl(asio::io_context& ioc, const http::Router& router, http::ServerLimits limits) : server(ioc, router, limits) {}
  http::HttpServer server;
};

TestServer::TestServer(const http::Router& router, http::ServerLimits limits)
    : impl_(std::make_unique<Impl>(ioc_, router, limits)) {
  // Port 0 lets the system choose a free port, which is read back before the loop's thread starts.
  impl_->server.listen("127.0.0.1", 0);
  port_ = impl_->server.port();
  impl_->server.start();
  thread_ = std::thread([this] { ioc_.run(); });
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration.
TestServer::~TestServer() {
  // Posted so that the server is stopped on the thread that runs its loop, not while a handler is
  // running there.
  asio::post(ioc_, [this] {
    impl_->server.stop();
    ioc_.stop();
  });
  // impl_ and ioc_ may be destroyed only after the loop's thread has left run().
  thread_.join();
  // Jobs of the handlers may still be on the worker pool, bound to report back to this loop.
  drain_worker_pool();
}

}  // namespace rag::test
