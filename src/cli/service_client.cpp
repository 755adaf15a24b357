/*
 * Turns a --server value into a host and port and carries out one blocking HTTP exchange per call.
 * send_request builds a Connection, whose constructor resolves and connects, then writes the
 * request, reads the answer and closes the socket when the Connection goes out of scope. An HTTP
 * error status is returned like any other answer; callers check it and can pass the response to
 * error_detail for a message.
 */
#include "cli/service_client.hpp"

#include "base/py_json.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace rag::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<ServerAddress> parse_server(std::string url) {
  if (url.rfind("http://", 0) == 0) url.erase(0, 7);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty() || url.find('/') != std::string::npos) return std::nullopt;
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) return ServerAddress{url, "80"};
  return ServerAddress{url.substr(0, colon), url.substr(colon + 1)};
}

// The socket is built on ioc, so ioc must stay declared before socket in the struct.
Connection::Connection(const ServerAddress& server) : socket(ioc), host(server.host) {
  try {
    tcp::resolver resolver(ioc);
    asio::connect(socket, resolver.resolve(server.host, server.port));
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("无法连接服务 " + server.host + ":" + server.port + ": " + e.code().message());
  }
}

StringResponse send_request(const ServerAddress& server, bhttp::verb method, const std::string& target,
                            const std::string& body) {
  Connection c(server);
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, c.host);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  req.keep_alive(false);
  bhttp::write(c.socket, req);

  beast::flat_buffer buffer;
  StringResponse res;
  bhttp::read(c.socket, buffer, res);
  return res;
}

std::string error_detail(const StringResponse& res) {
  try {
    const boost::json::value body = pyjson::loads(res.body());
    const boost::json::value* detail = body.is_object() ? body.as_object().if_contains("detail") : nullptr;
    // A "detail" that is not a string, like a body that is not JSON, falls through to the whole
    // body.
    if (detail && detail->is_string()) return std::string(detail->as_string());
  } catch (const std::exception&) {}
  return res.body();
}

}  // namespace rag::cli
