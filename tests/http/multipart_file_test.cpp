/*
 * Runs the multipart reader over an in-memory body, then checks file responses and event framing
 * as direct function calls, with no server involved. SlicedBody limits how much each read yields,
 * and read_all drives a MultipartReader over it on its own io_context and returns the collected
 * parts. An error inside the coroutine comes back out of read_all as an exception, so the tests
 * can treat it as an ordinary blocking function. The file tests need a real file, which a
 * temporary directory holds.
 */
#include "http/multipart.hpp"

#include "http/file_response.hpp"
#include "http/sse.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <map>

using namespace std::string_literals;

namespace rag::http {
namespace {

// Hands the body out in small slices so that boundaries fall across reads.
class SlicedBody final : public BodyReader {
 public:
  SlicedBody(std::string data, std::size_t slice) : data_(std::move(data)), slice_(slice) {}
  boost::asio::awaitable<std::size_t> read_some(char* out, std::size_t size) override {
    // The smallest of the caller's room, the slice and the bytes left. Ten bytes with a slice of 4
    // arrive as 4, 4, 2 and then 0, and that zero is how the end of the body is told.
    const std::size_t n = std::min({size, slice_, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t slice_;
  std::size_t pos_ = 0;
};

struct Part {
  PartInfo info;
  std::string data;
};

std::vector<Part> read_all(const std::string& body, const std::string& boundary, std::size_t slice) {
  boost::asio::io_context ioc;
  std::vector<Part> parts;
  std::exception_ptr error;
  // Both lambdas capture locals by reference, which holds because ioc.run() below returns only
  // once the coroutine has finished.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        SlicedBody reader(body, slice);
        MultipartReader mp(reader, boundary);
        while (auto info = co_await mp.next_part()) {
          Part p{*info, {}};
          // Smaller than the payload, so a part takes several reads. A read of 0 ends the part,
          // not the body; next_part() decides whether another follows.
          char buf[5];
          for (std::size_t n; (n = co_await mp.read(buf, sizeof buf)) > 0;) p.data.append(buf, n);
          parts.push_back(std::move(p));
        }
      },
      [&](std::exception_ptr e) { error = std::move(e); });
  ioc.run();
  // The completion handler only stores the exception; rethrowing it here lets EXPECT_THROW see it
  // in the caller.
  if (error) std::rethrow_exception(error);
  return parts;
}

TEST(Multipart, PartsSurviveEverySliceSize) {
  // Full of near misses: a line starting with two dashes, an empty line like the one that ends a
  // part header, and a tail one letter short of the delimiter. The s suffix keeps the bytes after
  // the embedded NUL.
  const std::string payload = "%PDF-1.4\r\n--not-the-boundary\r\n\r\nbinary\0bytes\r\n--XY"s;
  const std::string body =
      "preamble\r\n--XYZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"论文 \\\"1\\\".pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      payload + "\r\n--XYZ--\r\n";
  // A slice of 1 splits every delimiter across reads, while 100000 exceeds the whole body and so
  // leaves the read size to the caller.
  for (std::size_t slice : {1u, 3u, 7u, 64u, 100000u}) {
    const auto parts = read_all(body, "XYZ", slice);
    ASSERT_EQ(parts.size(), 2u) << slice;
    EXPECT_EQ(parts[0].info.name, "title");
    EXPECT_FALSE(parts[0].info.filename);
    EXPECT_EQ(parts[0].data, "hello");
    EXPECT_EQ(parts[1].info.filename, "论文 \"1\".pdf");
    EXPECT_EQ(parts[1].info.content_type, "application/pdf");
    EXPECT_EQ(parts[1].data, payload) << slice;
  }
}

TEST(Multipart, TruncatedBodyIsAnError) {
  // The data stops after "abc" with no closing delimiter, so a short part must not pass for a
  // complete one.
  EXPECT_THROW(read_all("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc", "B", 4), MultipartError);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_EQ(header_parameter("form-data; name=\"file\"; filename*=UTF-8''%E4%B8%AD.pdf", "filename"), "中.pdf");
}

TEST(FileResponse, RangesAndDisposition) {
  test::TempDir dir;
  const auto file = dir.write("a.pdf", "0123456789");
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;
    std::string length;
  };
  // The file has offsets 0 to 9. "-4" means the last four bytes, 10 - 4 = 6 to 9, and an end of
  // 100 is cut back to 9, leaving 5 bytes. A start of 10 or a suffix of 0 selects nothing and gets
  // 416, while a unit other than bytes is ignored and the whole file is sent.
  const Case cases[] = {
      {std::nullopt, 200, "", "10"},
      {"bytes=2-4", 206, "bytes 2-4/10", "3"},
      {"bytes=7-", 206, "bytes 7-9/10", "3"},
      {"bytes=-4", 206, "bytes 6-9/10", "4"},
      {"bytes=5-100", 206, "bytes 5-9/10", "5"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"items=1-2", 200, "", "10"},
  };
  for (const auto& c : cases) {
    const Response r = file_response(file, "application/pdf", std::nullopt, c.range);
    EXPECT_EQ(r.status, c.status) << c.range.value_or("-");
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    EXPECT_EQ(h["Accept-Ranges"], "bytes");
    // Indexing the map yields an empty string for an absent header, so "" in the table also stands
    // for "not sent".
    EXPECT_EQ(h["Content-Range"], c.content_range);
    EXPECT_EQ(h["Content-Length"], c.length);
  }
  EXPECT_EQ(attachment_disposition("paper.pdf"), "attachment; filename=\"paper.pdf\"");
  // The plain name replaces the quote, CR, LF and the non-ASCII character with one underscore
  // each, so the name cannot end the quoted string or the header line. The exact name travels
  // percent-encoded in filename*.
  EXPECT_EQ(attachment_disposition("a\"b\r\n中.pdf"),
            "attachment; filename=\"a_b___.pdf\"; filename*=UTF-8''a%22b%0D%0A%E4%B8%AD.pdf");
  EXPECT_EQ(content_type_for("x.PDF", "application/octet-stream"), "application/pdf");
  EXPECT_EQ(content_type_for("x.unknownext", "application/pdf"), "application/pdf");
  EXPECT_THROW(file_response(dir.path() / "missing.pdf", "application/pdf", std::nullopt, std::nullopt), HttpError);
}

TEST(Sse, EventFraming) {
  EXPECT_EQ(sse_event("message", "{\"a\": 1}", "3"), "event: message\r\nid: 3\r\ndata: {\"a\": 1}\r\n\r\n");
  EXPECT_EQ(sse_event("x", "l1\nl2"), "event: x\r\ndata: l1\r\ndata: l2\r\n\r\n");
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace rag::http
