#include "support/http_test_client.hpp"

#include "http/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace rag::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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
  for (const auto& [n, v] : headers) req.set(n, v);
  if (!body.empty() && req.find(bhttp::field::content_type) == req.end())
    req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.keep_alive(false);
  req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  HttpResult out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = parser.get().body();
  return out;
}

struct TestServer::Impl {
  Impl(asio::io_context& ioc, const http::Router& router, const http::AppState& state) : server(ioc, router, state) {}
  http::HttpServer server;
};

TestServer::TestServer(const http::Router& router, const http::AppState& state)
    : impl_(std::make_unique<Impl>(ioc_, router, state)) {
  impl_->server.listen("127.0.0.1", 0);
  port_ = impl_->server.port();
  impl_->server.start();
  thread_ = std::thread([this] { ioc_.run(); });
}

TestServer::~TestServer() {
  asio::post(ioc_, [this] { impl_->server.stop(); ioc_.stop(); });
  thread_.join();
}

}  // namespace rag::test
