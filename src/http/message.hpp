// Requests as handlers see them and responses as they return them. A response is either a
// complete body or a stream that the handler writes after the head (server-sent events,
// file ranges); a request body is either buffered whole or read in blocks by the handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag::http {

//! A failure a handler answers with its own status and {"detail": message}, plus any further
//! members a client can act on (the existing paper of a refused duplicate).
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, const std::string& detail, boost::json::object fields = {})
      : std::runtime_error(detail), status_(status), fields_(std::move(fields)) {}
  unsigned status() const { return status_; }
  //! The members sent beside "detail".
  const boost::json::object& fields() const { return fields_; }

 private:
  unsigned status_;
  boost::json::object fields_;
};

//! A request body read block by block (uploads streamed to disk).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  //! Reads up to size bytes; 0 means the body has ended.
  virtual boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size) = 0;
};

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;                                      //!< as sent
  std::string path;                                        //!< percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  //!< decoded, in order
  boost::beast::http::fields headers;
  std::map<std::string, std::string> path_params;  //!< decoded template values
  std::string body;                                //!< buffered routes only
  BodyReader* body_reader = nullptr;               //!< streamed routes only
  boost::json::object json;                        //!< validated JSON body fields
  boost::json::object params;                      //!< validated query fields

  //! A header value by name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  //! A path parameter by name ("" when absent).
  const std::string& path_param(const std::string& name) const;
};

//! The writing side of a streamed response.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  //! Sends bytes to the client; throws when the client has gone.
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
  //! True once the client has closed its side of the connection.
  virtual bool client_gone() const = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  //! When set, the head is sent first and this writes the body. With a Content-Length
  //! header the bytes go out as they are; without one the body is sent chunked.
  std::function<boost::asio::awaitable<void>(ResponseStream&)> stream;

  //! A JSON answer (compact separators, non-ASCII as-is), always valid JSON in UTF-8: bytes
  //! that are not UTF-8 become U+FFFD and numbers JSON cannot hold (NaN, infinities) null.
  static Response json(const boost::json::value& value, unsigned status = 200);
  //! {"detail": detail} with the given status, then the further members given.
  static Response error(unsigned status, std::string_view detail, const boost::json::object& fields = {});
  void set_header(std::string name, std::string value);
};

}  // namespace rag::http
