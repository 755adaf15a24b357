// How ragctl reaches a running service: the --server address, one blocking connection per
// request, small JSON requests and the "detail" of a refused answer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace rag::cli {

//! The service address used when no --server option is given.
inline constexpr const char* kDefaultServer = "http://127.0.0.1:8002";

struct ServerAddress {
  std::string host;
  std::string port;
};

//! "http://host:port", "host:port" or "host" (port 80); nullopt for anything with a path.
std::optional<ServerAddress> parse_server(std::string url);

//! An open TCP connection to the service; throws std::runtime_error "无法连接服务 ..." when
//! the address cannot be resolved or nobody answers there.
struct Connection {
  explicit Connection(const ServerAddress& server);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket;
  std::string host;
};

using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;

//! Sends one request (a JSON body when body is not empty) and reads the whole answer.
StringResponse send_request(const ServerAddress& server, boost::beast::http::verb method, const std::string& target,
                            const std::string& body = "");

//! The "detail" text of an error answer, or its whole body when it has none.
std::string error_detail(const StringResponse& res);

}  // namespace rag::cli
