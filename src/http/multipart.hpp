// A streaming reader of multipart/form-data bodies: parts are read block by block from the
// connection, so an upload of any size goes to disk without being held in memory. Every byte is
// searched once, and a body that cannot be a form is refused as soon as that is known.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rag::http {

//! A body that is not well-formed multipart data: 422, or 413 when a part header is too long.
class MultipartError : public HttpError {
 public:
  explicit MultipartError(const std::string& detail, unsigned status = 422) : HttpError(status, detail) {}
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
  MultipartReader(BodyReader& body, const std::string& boundary);

  //! Moves to the next part (skipping what is left of the current one); nullopt at the end.
  boost::asio::awaitable<std::optional<PartInfo>> next_part();
  //! Reads the current part's data; 0 when the part has ended.
  boost::asio::awaitable<std::size_t> read(char* out, std::size_t size);

 private:
  boost::asio::awaitable<bool> fill();
  std::size_t search(std::string_view needle);
  boost::asio::awaitable<void> skip_preamble();
  boost::asio::awaitable<std::size_t> find_within(std::string_view needle, std::size_t within);

  BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;     // unread bytes start at pos_
  std::size_t pos_ = 0;
  std::size_t searched_ = 0;  // the running search resumes here: earlier bytes cannot start a match
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  bool eof_ = false;
};

//! Reads the value of a parameter (name="value", name=value, or RFC 5987 name*=UTF-8''...)
//! from a header such as Content-Disposition.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

}  // namespace rag::http
