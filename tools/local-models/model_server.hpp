// The local model server: a small Beast loop on one thread answering POST {base}/embeddings,
// {base}/rerank and {base}/chat/completions as the service's clients use them, with fault
// injection and a request record for tests (POST /_control/faults, GET /_control/stats, GET /_control/ocr-engine).
#pragma once

#include "fault_book.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <map>
#include <string>

namespace rag::local_models {

struct ServerSettings {
  std::size_t dimension = 1024;  //!< length of every embedding
  bool log_requests = false;     //!< one line per request on stderr
};

class ModelServer {
 public:
  explicit ModelServer(ServerSettings settings) : settings_(settings) {}

  //! Rules set at start (the --faults option).
  void set_faults(const boost::json::value& rules) { faults_.replace(rules); }

  //! Accepts connections until the acceptor is closed.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor);

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  //! The answer of one model endpoint before faults: status and JSON body.
  struct Answer {
    unsigned status = 200;
    boost::json::value body;
  };

  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Response> respond(const Request& request);
  Response control(const Request& request);
  Answer embeddings(const boost::json::object& body, const FaultAction& fault);
  Answer rerank(const boost::json::object& body, const FaultAction& fault);
  Answer chat(const boost::json::object& body, const std::string& page_text, const FaultAction& fault);

  ServerSettings settings_;
  FaultBook faults_;
  std::map<std::string, int> counts_;         // requests seen per endpoint
  std::map<std::string, int> in_flight_;      // requests being answered per endpoint
  std::map<std::string, int> max_in_flight_;  // the most ever answered at once per endpoint
  boost::json::array request_log_;            // one record per model request
};

}  // namespace rag::local_models
