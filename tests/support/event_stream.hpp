// A server-sent events stream read by a test as it arrives: the request is sent at once, and the
// test waits for a text to appear or for the server to close the stream, each within a time-out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace rag::test {

class EventStream {
 public:
  //! Connects to 127.0.0.1:port and sends GET target.
  EventStream(unsigned short port, const std::string& target);

  //! Reads until the bytes received hold text; false when the stream closed or the time ran out first.
  bool wait_for(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60));
  //! Reads until the server closes the stream; false when the time ran out first.
  bool wait_closed(std::chrono::seconds timeout = std::chrono::seconds(60));
  //! Everything received so far: the answer's head and its body as sent (chunk framing included).
  const std::string& received() const { return received_; }

 private:
  //! Reads what arrives within the time left; false when nothing more will come (closed, timed out).
  bool read_more(std::chrono::steady_clock::time_point deadline);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace rag::test
