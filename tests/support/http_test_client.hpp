// A blocking HTTP/1.1 client for tests, and an in-process server on an ephemeral port.
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rag::test {

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

//! Sends one request to 127.0.0.1:port and reads the whole answer.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

//! Writes raw bytes to 127.0.0.1:port, then reads answers until the server closes. With
//! end_request the sending side is shut after the bytes (a truncated request then ends);
//! without it, an answer must come from the bytes sent. Throws when the server neither
//! answers nor closes within a generous time-out.
std::vector<HttpResult> raw_exchange(unsigned short port, std::string_view bytes, bool end_request);

//! A GET answer read as it arrives over its own connection, for streams a test follows while
//! it changes what they report. A wait throws when nothing new arrives within a generous
//! time-out, or when the answer ends first.
class ArrivingAnswer {
 public:
  ArrivingAnswer(unsigned short port, const std::string& target);
  ~ArrivingAnswer();
  //! Reads until text has arrived after the end of the text found last; returns the offset in
  //! received() just past it.
  std::size_t read_until(std::string_view text);
  //! Everything received so far, head and transfer framing included.
  const std::string& received() const { return received_; }

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::string received_;
  std::size_t searched_from_ = 0;
};

//! A multipart/form-data body (boundary "XyZ") with one PDF file part under `field`.
std::string multipart_file(const std::string& filename, const std::string& content, const std::string& field = "file");

//! Serves a router on 127.0.0.1 and an ephemeral port from a thread of its own.
class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerLimits limits = {});
  ~TestServer();  // NOLINT(bugprone-exception-escape): a join that fails ends the test run
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace rag::test
