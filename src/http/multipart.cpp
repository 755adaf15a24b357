/*
 * Splits a form body into parts while holding only a sliding window of it in memory. The caller
 * alternates next_part, which parses a part's headers, with read, which hands out its data until
 * it returns 0; both pull more bytes through fill and look for delimiters through search. These
 * share buffer_, pos_ and searched_, so an offset into the buffer is good only until the next
 * fill. The free functions above the reader take header values apart and supply the boundary it is
 * built with.
 */
#include "http/multipart.hpp"

#include "http/router.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace rag::http {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kMaxPartHeader = 16 * 1024;
// Clients send no preamble before the first boundary; a long one means the boundary is wrong.
constexpr std::size_t kMaxPreamble = 16 * 1024;
constexpr const char* kTruncated = "multipart body ended before its closing boundary";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the parameters after the first ";", so the leading token (such as form-data) is never
// matched. The first plain match is remembered while the scan goes on, because an extended name*
// value found later takes precedence and returns at once.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  std::optional<std::string> plain;
  std::size_t i = 0;
  while (i < header.size()) {
    const auto semi = header.find(';', i);
    if (semi == std::string_view::npos) break;
    i = semi + 1;
    const auto eq = header.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string_view key = trim_ascii(header.substr(i, eq - i));
    std::size_t v = eq + 1;
    while (v < header.size() && header[v] == ' ') ++v;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value. A ";" inside quotes is likewise plain data.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      i = v + 1;
    } else {
      const auto end = header.find(';', v);
      value =
          std::string(trim_ascii(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      i = end == std::string_view::npos ? header.size() : end;
    }
    if (key.size() == name.size() + 1 && key.back() == '*' && iequal(key.substr(0, name.size()), name)) {
      const auto quote = value.find("''");
      if (quote != std::string::npos) return percent_decode(value.substr(quote + 2), false);
    } else if (iequal(key, name) && !plain) {
      plain = value;
    }
  }
  return plain;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (!iequal(trim_ascii(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  auto boundary = header_parameter(content_type, "boundary");
  // An empty boundary would leave a delimiter of CRLF and two dashes, which matches any line
  // starting with "--".
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(BodyReader& body, const std::string& boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

boost::asio::awaitable<bool> MultipartReader::fill() {
  if (eof_) co_return false;
  // Consumed bytes are erased only once more than a block of them has piled up, which saves moving
  // the remainder on every call. Both offsets shift with the erased bytes, and searched_ stops at
  // 0.
  if (pos_ > kReadBlock) {
    buffer_.erase(0, pos_);
    searched_ -= std::min(searched_, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadBlock);
  const std::size_t n = co_await body_.read_some(buffer_.data() + old, kReadBlock);
  buffer_.resize(old + n);
  if (n == 0) eof_ = true;
  co_return n > 0;
}

// On a miss, the last needle.size() - 1 bytes stay unsearched, since they may be the start of a
// match that the next block completes. With a 6-byte needle and 100 bytes buffered, searched_
// becomes 95. A caller that changes needle must first reset searched_ to pos_, because the resume
// point holds for one needle only.
std::size_t MultipartReader::search(std::string_view needle) {
  const auto p = buffer_.find(needle, std::max(pos_, searched_));
  if (p == std::string::npos) {
    const std::size_t tail = std::min(buffer_.size(), needle.size() - 1);
    searched_ = std::max(pos_, buffer_.size() - tail);
  }
  return p;
}

boost::asio::awaitable<void> MultipartReader::skip_preamble() {
  searched_ = pos_;
  std::size_t skipped = 0;
  for (;;) {
    const auto p = search(delimiter_);
    const std::size_t before = (p == std::string::npos ? searched_ : p) - pos_;
    // The total is kept across rounds because pos_ moves forward each time, so the distance from
    // pos_ alone would never show a long preamble.
    skipped += before;
    if (skipped > kMaxPreamble)
      throw MultipartError("multipart body does not start with the boundary of its Content-Type");
    if (p != std::string::npos) {
      pos_ = p + delimiter_.size();
      co_return;
    }
    pos_ += before;  // searched bytes cannot start the boundary: drop them
    if (!co_await fill()) throw MultipartError("multipart body holds no boundary of its Content-Type");
  }
}

boost::asio::awaitable<std::size_t> MultipartReader::find_within(std::string_view needle, std::size_t within) {
  searched_ = pos_;
  for (;;) {
    // The offset is taken after the last fill, so it is valid for the caller even if the buffer
    // was shifted meanwhile.
    const auto p = search(needle);
    if ((p == std::string::npos ? searched_ : p) - pos_ > within) {
      throw MultipartError("multipart part header exceeds " + std::to_string(kMaxPartHeader) + " bytes", 413);
    }
    if (p != std::string::npos) co_return p;
    if (!co_await fill()) throw MultipartError(kTruncated);
  }
}

boost::asio::awaitable<std::optional<PartInfo>> MultipartReader::next_part() {
  if (finished_) co_return std::nullopt;
  // Draining through read also consumes the delimiter that ends the part, leaving pos_ just behind
  // it as the code below expects.
  if (in_part_) {
    char sink[8192];
    while (co_await read(sink, sizeof sink) > 0) {}
  }
  if (!started_) {
    started_ = true;
    co_await skip_preamble();
  }
  while (buffer_.size() - pos_ < 2) {
    if (!co_await fill()) throw MultipartError(kTruncated);
  }
  // Two dashes straight after the delimiter mark the closing boundary. Whatever follows them is
  // not parsed.
  if (buffer_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    co_return std::nullopt;
  }
  // Transport padding after the boundary is ignored; the header block ends at an empty line.
  pos_ = co_await find_within("\r\n", kMaxPartHeader);
  const std::size_t head_end = co_await find_within("\r\n\r\n", kMaxPartHeader);
  // pos_ stands on the CRLF that ends the boundary line. If the empty line follows at once,
  // head_end equals pos_ and the part has no headers; otherwise the headers start 2 bytes further
  // on.
  const std::string head = head_end > pos_ ? buffer_.substr(pos_ + 2, head_end - pos_ - 2) : std::string();
  pos_ = head_end + 4;

  PartInfo info;
  std::size_t start = 0;
  while (start <= head.size()) {
    // The last header line has no CRLF inside head, so npos is cut to head.size(); start then
    // passes the end and the loop stops.
    const auto end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line(head.data() + start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto key = trim_ascii(line.substr(0, colon));
      const auto value = trim_ascii(line.substr(colon + 1));
      if (iequal(key, "Content-Disposition")) {
        info.name = header_parameter(value, "name").value_or("");
        info.filename = header_parameter(value, "filename");
      } else if (iequal(key, "Content-Type")) {
        info.content_type = std::string(value);
      }
    }
    start = end + 2;
  }
  in_part_ = true;
  searched_ = pos_;
  co_return info;
}

boost::asio::awaitable<std::size_t> MultipartReader::read(char* out, std::size_t size) {
  if (!in_part_ || size == 0) co_return 0;
  for (;;) {
    const auto p = search(delimiter_);
    std::size_t available;
    if (p != std::string::npos) {
      // The delimiter is consumed here, so the next next_part call finds either the closing dashes
      // or the line end at pos_.
      if (p == pos_) {
        pos_ += delimiter_.size();
        in_part_ = false;
        co_return 0;
      }
      available = p - pos_;
    } else {
      const std::size_t unread = buffer_.size() - pos_;
      // Without a match, the last delimiter_.size() - 1 bytes are held back, as they may begin the
      // delimiter. For boundary "XY" the delimiter has 6 bytes, so 10 unread bytes yield 5.
      available = unread >= delimiter_.size() ? unread - (delimiter_.size() - 1) : 0;
      if (available == 0) {
        if (!co_await fill()) throw MultipartError(kTruncated);
        continue;
      }
    }
    const std::size_t n = std::min(available, size);
    std::memcpy(out, buffer_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
}

}  // namespace rag::http
