// ragctl's asynchronous calls to a running service, for a command that keeps many requests
// going at once on one event loop: connections with time limits, whole answers, and PDF
// uploads streamed from disk. A cancelled call ends with operation_aborted.
#pragma once

#include "cli/service_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace rag::cli {

//! The service cannot be reached: no answer at its address, or the connection broke.
class ServiceUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AsyncService {
 public:
  AsyncService(boost::asio::any_io_executor executor, ServerAddress server);

  const ServerAddress& server() const { return server_; }
  //! "http://host:port", for messages that tell the user where to look.
  std::string url() const;

  //! A new connection to the service; throws ServiceUnreachable.
  boost::asio::awaitable<boost::beast::tcp_stream> connect();

  //! GET target; the whole answer. Throws ServiceUnreachable.
  boost::asio::awaitable<StringResponse> get(std::string target);

  //! Uploads the file to /api/import/upload as the form's "file" part, streamed from disk;
  //! the whole answer. Throws ServiceUnreachable, or std::runtime_error when the file cannot be read.
  boost::asio::awaitable<StringResponse> upload_pdf(std::filesystem::path file);

  //! Longest wait for one step of a request (sending a block, the answer's next bytes).
  static constexpr std::chrono::seconds kStepLimit{300};

 private:
  boost::asio::any_io_executor executor_;
  ServerAddress server_;
};

}  // namespace rag::cli
