/*
 * Sends a GET over a plain socket and gathers the raw answer in received_, which both waits grow
 * through read_more. Each wait turns its time-out into one deadline, so a slow trickle of bytes
 * can't extend it. Once closed_ is set, no further read is tried.
 */
#include "support/event_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <array>

namespace rag::test {

EventStream::EventStream(unsigned short port, const std::string& target) : socket_(ioc_) {
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket_, boost::asio::buffer(request));
}

bool EventStream::read_more(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  // Cut to whole milliseconds: under one left counts as timed out, and poll never gets a negative
  // time, which would wait for ever.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{socket_.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  std::array<char, 16 * 1024> block;
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(boost::asio::buffer(block), ec);
  received_.append(block.data(), n);
  // Any read error counts as the end of the stream, not just an orderly close.
  if (ec) closed_ = true;
  return !closed_ || n > 0;
}

bool EventStream::wait_for(std::string_view text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos) {
    if (!read_more(deadline)) return received_.find(text) != std::string::npos;
  }
  return true;
}

bool EventStream::wait_closed(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // read_more is also false on closing, so closed_ tells that from a time-out.
    if (!read_more(deadline) && !closed_) return false;
  }
  return true;
}

}  // namespace rag::test
