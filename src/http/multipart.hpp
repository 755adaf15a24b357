// A streaming reader of multipart/form-data bodies: parts are read block by block from the
// connection, so an upload of any size goes to disk without being held in memory.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rag::http {

//! A body that is not well-formed multipart data.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PartInfo {
  std::string name;                     //!< form field name
  std::optional<std::string> filename;  //!< present for file parts (may be empty)
  std::string content_type;
};

//! The boundary parameter of a multipart/form-data Content-Type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary);

  //! Moves to the next part (skipping what is left of the current one); nullopt at the end.
  boost::asio::awaitable<std::optional<PartInfo>> next_part();
  //! Reads the current part's data; 0 when the part has ended.
  boost::asio::awaitable<std::size_t> read(char* out, std::size_t size);

 private:
  boost::asio::awaitable<bool> fill();
  boost::asio::awaitable<std::size_t> find(std::string_view needle);

  BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;     // unread bytes start at pos_
  std::size_t pos_ = 0;
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  bool eof_ = false;
};

//! Reads the value of a parameter (name="value", name=value, or RFC 5987 name*=UTF-8''...)
//! from a header such as Content-Disposition.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

}  // namespace rag::http
