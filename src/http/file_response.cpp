/*
 * Builds HTTP answers whose body is a file on disk. file_response opens and measures the file,
 * lets parse_range decide between the whole file, one range and a refusal, and sets the headers to
 * match. The body is not read at that point: a coroutine stored in the response later sends it
 * block by block. The content type and the attachment name come from helpers that do not touch the
 * file itself.
 */
#include "http/file_response.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace rag::http {
namespace {

constexpr std::size_t kFileBlock = 256 * 1024;

// Built on the first lookup and kept for the process, so later changes to the system's table are
// not seen. If it cannot be read, the map stays empty and callers get their fallback.
const std::map<std::string, std::string>& mime_table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // Lines list a type followed by its extensions. emplace keeps the first type when an
      // extension appears twice.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ss(line);
      std::string type, ext;
      ss >> type;
      while (ss >> ext) t.emplace(ext, type);
    }
    return t;
  }();
  return table;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x", an empty string and a value beyond 64 bits all give
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

enum class RangeResult { kWhole, kRange, kUnsatisfiable };

// Reads a single "bytes=" range; anything malformed or multi-range serves the whole file.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kWhole;
  std::string_view spec = header.substr(kPrefix.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  const auto a = spec.substr(0, dash);
  const auto b = spec.substr(dash + 1);
  // Suffix form, the last n bytes. For a size of 1000, "-200" gives 800 to 999, and "-5000" is cut
  // down to 0 to 999.
  if (a.empty()) {
    const auto n = parse_u64(b);
    if (!n) return RangeResult::kWhole;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out = {size - std::min(*n, size), size - 1};
    return RangeResult::kRange;
  }
  const auto first = parse_u64(a);
  if (!first) return RangeResult::kWhole;
  // An empty file would wrap around at size - 1; its range is refused below in any case, because
  // first >= 0 holds.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_u64(b);
    // A reversed range such as "5-2" counts as malformed, not as unsatisfiable.
    if (!l || *l < *first) return RangeResult::kWhole;
    last = std::min(*l, last);
  }
  // For a size of 1000, "900-5000" becomes 900 to 999, while "1000-" starts past the end and leads
  // to 416.
  if (*first >= size) return RangeResult::kUnsatisfiable;
  out = {*first, last};
  return RangeResult::kRange;
}

// True for bytes that must be percent-encoded in filename*; the exceptions are the characters RFC
// 5987 allows bare.
bool needs_escape(unsigned char c) {
  return !(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '#' || c == '$' ||
           c == '&' || c == '+' || c == '^' || c == '`' || c == '|');
}

}  // namespace

std::string content_type_for(const std::filesystem::path& name, std::string_view fallback) {
  std::string ext = name.extension().string();
  if (ext.size() > 1) {
    // Drops the dot and lowers the case, so "Photo.JPG" is looked up as "jpg". A name like
    // ".profile" has no extension and takes the fallback.
    ext = ext.substr(1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto& t = mime_table();
    if (const auto it = t.find(ext); it != t.end()) return it->second;
  }
  return std::string(fallback);
}

std::string attachment_disposition(std::string_view filename) {
  std::string fallback;
  bool plain = true;
  for (unsigned char c : filename) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      fallback += static_cast<char>(c);
    } else {
      plain = false;
      // Continuation bytes add nothing, so a multi-byte character becomes one underscore: "é.txt"
      // gives "_.txt" here and "%C3%A9.txt" in filename*. Quotes, backslashes and line breaks are
      // also replaced, since they could end the quoted string or the header.
      if (c < 0x80 || (c & 0xC0) == 0xC0) fallback += '_';
    }
  }
  std::string out = "attachment; filename=\"" + fallback + "\"";
  if (!plain) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : filename) {
      if (needs_escape(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

Response file_response(const std::filesystem::path& file, const std::string& content_type,
                       std::optional<std::string> attachment_name, std::optional<std::string> range_header) {
  // Opened before any header is built, so a failure can still become a 404. The stream lambda
  // shares ownership and keeps the file open after this function returns.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!*in || ec) throw HttpError(404, "文件不存在");

  Response r;
  r.set_header("Accept-Ranges", "bytes");
  if (attachment_name) r.set_header("Content-Disposition", attachment_disposition(*attachment_name));
  ByteRange range{0, size == 0 ? 0 : size - 1};
  const RangeResult kind = range_header ? parse_range(*range_header, size, range) : RangeResult::kWhole;
  if (kind == RangeResult::kUnsatisfiable) {
    r.status = 416;
    r.set_header("Content-Range", "bytes */" + std::to_string(size));
    r.set_header("Content-Type", "application/json");
    r.body = R"({"detail":"Range Not Satisfiable"})";
    return r;
  }
  std::uint64_t length = size;
  if (kind == RangeResult::kRange) {
    r.status = 206;
    // Both ends are inclusive, so "0-0" is one byte.
    length = range.last - range.first + 1;
    r.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                      std::to_string(size));
  } else {
    range.first = 0;
  }
  r.set_header("Content-Type", content_type);
  r.set_header("Content-Length", std::to_string(length));
  // The coroutine reads its captures from the lambda object, so r.stream must stay alive until the
  // body is finished.
  r.stream = [in, offset = range.first, length](ResponseStream& out) -> boost::asio::awaitable<void> {
    in->seekg(static_cast<std::streamoff>(offset));
    std::string block(kFileBlock, '\0');
    std::uint64_t left = length;
    // Holds one block in memory at a time: 600 KiB go out as 256, 256 and 88. If the file has
    // become shorter meanwhile, a read yields nothing and the loop ends.
    while (left > 0) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, kFileBlock));
      in->read(block.data(), want);
      const auto got = in->gcount();
      if (got <= 0) break;
      co_await out.write(std::string_view(block.data(), static_cast<std::size_t>(got)));
      left -= static_cast<std::uint64_t>(got);
    }
  };
  return r;
}

}  // namespace rag::http
