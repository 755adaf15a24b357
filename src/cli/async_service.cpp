/*
 * Speaks HTTP/1.1 to one server with coroutines, opening a fresh connection for each request. get
 * and upload_pdf both run connect, write their request and pass the stream to read_answer; the
 * connection ends with the stream. Socket failures go through fail, which makes them
 * ServiceUnreachable but lets operation_aborted keep its type, so a caller can tell a cancellation
 * from a broken connection. Deadlines sit on the stream and are set anew as a request advances, so
 * a long upload is limited per block rather than as a whole.
 */
#include "cli/async_service.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <fstream>

namespace rag::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::string_view kBoundary = "----ragctl-import-boundary-7d1c";

//! A cancellation passes on unchanged; any other failure of the connection becomes ServiceUnreachable.
[[noreturn]] void fail(const std::string& what, const ServerAddress& server, const boost::system::system_error& e) {
  // The bare throw passes on the exception being handled, so fail may only be called from inside a
  // catch block; elsewhere it would end the program.
  if (e.code() == asio::error::operation_aborted) throw;
  throw ServiceUnreachable(what + " " + server.host + ":" + server.port + ": " + e.code().message());
}

//! The name as a quoted form-data filename: quotes and line breaks percent-encoded as browsers do.
std::string form_file_name(const std::string& name) {
  // For example, a"b.pdf becomes a%22b.pdf. A raw quote would end the filename early and a raw
  // line break would end the part's header line. Other bytes, a percent sign included, pass
  // through as they are.
  std::string out;
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

//! The whole answer, however long (the library's listing grows with the library).
asio::awaitable<StringResponse> read_answer(beast::tcp_stream& stream) {
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Without this, Beast's default limit on a response body would turn a large answer into an
  // error.
  parser.body_limit(boost::none);
  // Replaces the deadline set for sending, which would otherwise go on counting while the answer
  // is awaited.
  stream.expires_after(AsyncService::kStepLimit);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

}  // namespace

AsyncService::AsyncService(asio::any_io_executor executor, ServerAddress server)
    : executor_(std::move(executor)), server_(std::move(server)) {}

std::string AsyncService::url() const { return "http://" + server_.host + ":" + server_.port; }

asio::awaitable<beast::tcp_stream> AsyncService::connect() {
  beast::tcp_stream stream(executor_);
  try {
    tcp::resolver resolver(executor_);
    const auto endpoints = co_await resolver.async_resolve(server_.host, server_.port, asio::use_awaitable);
    // Set after the name lookup, so the ten seconds count for connecting alone.
    stream.expires_after(kConnectLimit);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    // Small writes, such as the header and the multipart head, go out at once instead of waiting
    // to be merged.
    stream.socket().set_option(tcp::no_delay(true));
  } catch (const boost::system::system_error& e) {
    fail("无法连接服务", server_, e);
  }
  co_return stream;
}

// The target is taken by value so that it lives in the coroutine's frame across every suspension.
asio::awaitable<StringResponse> AsyncService::get(std::string target) {
  beast::tcp_stream stream = co_await connect();
  try {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, server_.host);
    // Asks the service to close after its answer, as the connection is not used again.
    req.keep_alive(false);
    stream.expires_after(kStepLimit);
    co_await bhttp::async_write(stream, req, asio::use_awaitable);
    co_return co_await read_answer(stream);
  } catch (const boost::system::system_error& e) {
    fail("与服务的连接中断", server_, e);
  }
}

asio::awaitable<StringResponse> AsyncService::upload_pdf(fs::path file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code size_error;
  const auto size = fs::file_size(file, size_error);
  // Checked before connecting, so an unreadable file costs no connection and is not reported as a
  // failure of the service.
  if (!in || size_error) throw std::runtime_error("无法读取文件: " + file.string());
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           form_file_name(file.filename().string()) + "\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";

  beast::tcp_stream stream = co_await connect();
  try {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::post, "/api/import/upload", 11};
    req.set(bhttp::field::host, server_.host);
    req.set(bhttp::field::content_type, "multipart/form-data; boundary=" + std::string(kBoundary));
    // The request object has no body of its own; head, file and tail are written by hand below, so
    // this sum must match those bytes exactly.
    req.content_length(head.size() + size + tail.size());
    req.keep_alive(false);
    bhttp::request_serializer<bhttp::empty_body> serializer(req);
    stream.expires_after(kStepLimit);
    // Sends the header alone, leaving the stream open for the hand-written body.
    co_await bhttp::async_write_header(stream, serializer, asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    std::array<char, 64 * 1024> block{};
    try {
      for (std::uintmax_t sent = 0; sent < size;) {
        // Never reads past the size announced, even if the file has grown since: 150,000 bytes go
        // out as 65,536, 65,536 and 18,928.
        in.read(block.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(block.size(), size - sent)));
        const auto got = static_cast<std::size_t>(in.gcount());
        // The file became shorter or a read failed, so the announced length cannot be met. This is
        // no system_error, so it passes both handlers below and reaches the caller as a file
        // error.
        if (got == 0) throw std::runtime_error("读取文件时出错: " + file.string());
        stream.expires_after(kStepLimit);
        co_await asio::async_write(stream, asio::buffer(block.data(), got), asio::use_awaitable);
        sent += got;
      }
      co_await asio::async_write(stream, asio::buffer(tail), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // The service may refuse a body (too large) before it has read it all: its answer, if it sent one.
      if (e.code() == asio::error::operation_aborted) throw;
    }
    // Also reached after a failed write; if the service sent no answer, this read fails too and
    // the outer handler reports the broken connection.
    co_return co_await read_answer(stream);
  } catch (const boost::system::system_error& e) {
    fail("与服务的连接中断", server_, e);
  }
}

}  // namespace rag::cli
