// Requests a hostile or broken client sends, each with the one answer the server must give,
// and a small router of the service's two body shapes (a JSON body read whole, a multipart
// upload read in blocks) to send them to. The refusal tests and the request fuzzer share them.
#pragma once

#include "http/multipart.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace rag::http::hostile {

//! A small limit for bodies read whole, so that the cases stay small.
inline ServerLimits limits() {
  ServerLimits l;
  l.buffered_body_limit = 64 * 1024;
  return l;
}

//! POST /search takes {"query": string}; POST /upload reads every part of a multipart form.
inline Router router() {
  using boost::asio::awaitable;
  Router r;
  r.get("/health", [](Request&) -> awaitable<Response> {
    co_return Response::json(boost::json::object{{"status", "ok"}});
  });
  r.post("/search", [](Request& req) -> awaitable<Response> { co_return Response::json(req.json); }).json_body =
      Schema{{"query", FieldType::kString, true}};
  r.post("/upload", [](Request& req) -> awaitable<Response> {
     const auto boundary = multipart_boundary(req.header("Content-Type").value_or(""));
     if (!boundary) throw HttpError(422, "not a form");
     MultipartReader form(*req.body_reader, *boundary);
     std::size_t parts = 0, bytes = 0;
     char block[4096];
     while (co_await form.next_part()) {
       ++parts;
       for (std::size_t n; (n = co_await form.read(block, sizeof block)) > 0;) bytes += n;
     }
     co_return Response::json(boost::json::object{{"parts", parts}, {"bytes", bytes}});
   }).body_mode = BodyMode::kStreamed;
  return r;
}

//! A request: its line, Host, the given header lines (each ending in CRLF), an empty line, the body.
inline std::string request(const std::string& line, const std::string& headers, const std::string& body = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

//! A POST to /upload declaring `length` bytes of multipart body (boundary XyZ) and sending `body`;
//! the client asks to close after the answer (a refused form that was read whole may keep its
//! connection).
inline std::string upload(const std::string& body, std::size_t length) {
  return request("POST /upload HTTP/1.1",
                 "Connection: close\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                     std::to_string(length) + "\r\n",
                 body);
}
inline std::string upload(const std::string& body) { return upload(body, body.size()); }

inline const std::string kFilePartHead =
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n";

struct Case {
  const char* name;
  std::string bytes;  //!< everything the client sends; the answer must come without more
  unsigned status;    //!< the only answer, with a JSON "detail", after which the server closes
};

inline std::vector<Case> refused_requests() {
  const std::size_t k48MiB = 48u << 20;
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chunk(40000, 'x');
  return {
      {"declared length far beyond the limit",
       request("POST /search HTTP/1.1", json + "Content-Length: 99999999999999\r\n", "{"), 413},
      {"declared length beyond the limit, body not sent",
       request("POST /search HTTP/1.1", json + "Content-Length: 209715200\r\n"), 413},
      {"chunk beyond the limit",
       request("POST /search HTTP/1.1", json + "Transfer-Encoding: chunked\r\n", "FFFFFFFFFF\r\n{"), 413},
      {"chunks adding up beyond the limit",
       request("POST /search HTTP/1.1", json + "Transfer-Encoding: chunked\r\n",
               "9C40\r\n" + chunk + "\r\n9C40\r\n" + chunk + "\r\n"),
       413},
      {"upload beyond the upload limit", upload(kFilePartHead, 2u << 30), 413},
      {"garbage request line", std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 15), 400},
      {"request line without a version", "GET /health\r\n\r\n", 400},
      {"both Content-Length and Transfer-Encoding",
       request("POST /search HTTP/1.1", json + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       400},
      {"two different lengths",
       request("POST /search HTTP/1.1", json + "Content-Length: 2\r\nContent-Length: 3\r\n", "{}"), 400},
      {"bad chunk size",
       request("POST /search HTTP/1.1", json + "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"), 400},
      {"bad chunk size in an upload",
       request("POST /upload HTTP/1.1",
               "Content-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n",
               "zz\r\n--XyZ\r\n0\r\n\r\n"),
       400},
      {"URL of 70 KB", request("GET /health?q=" + std::string(70000, 'a') + " HTTP/1.1", ""), 431},
      {"wrong boundary", upload("--Other\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--Other--\r\n"),
       422},
      {"body ends inside a part", upload(kFilePartHead + "%PDF-1.4 trunc"), 422},
      {"body ends inside the part header", upload("--XyZ\r\nContent-Disposition: form-data; na"), 422},
      {"part header over 16 KiB",
       upload("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(17000, 'a') +
                  ".pdf\"\r\n\r\n",
              k48MiB),
       413},
      {"first boundary never found", upload(std::string(1u << 20, 'A'), k48MiB), 422},
      {"part header never ended", upload("--XyZ\r\n" + std::string(1u << 20, 'h'), k48MiB), 413},
  };
}

//! Requests the server serves, as seeds for mutation.
inline std::vector<std::string> served_requests() {
  return {
      request("POST /search HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 15\r\n",
              "{\"query\": \"x\"}"),
      request("POST /search HTTP/1.1", "Transfer-Encoding: chunked\r\n",
              "4\r\n{\"qu\r\nB\r\nery\": \"x\"}\r\n0\r\n\r\n"),
      upload("--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n" + kFilePartHead +
             "%PDF-1.4\r\n--Xy\r\n--XyZ--\r\n"),
      request("GET /health HTTP/1.1", "") + request("GET /health HTTP/1.0", "Connection: close\r\n"),
  };
}

}  // namespace rag::http::hostile
