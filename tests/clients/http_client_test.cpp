/*
 * Tests the HTTP client's certificate checks, timeout, status handling and URL joining.
 * Certificate checks run against a small TLS server defined here, which serves on its own thread
 * for as long as the object lives; the timeout and status tests use the shared local model server
 * with a fault rule. Requests go through post, which runs the client's coroutine to its end and
 * returns the response or throws.
 */
#include "http/http_client.hpp"

#include "support/local_models.hpp"
#include "support/loop_runner.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <thread>

namespace rag::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using test::run_on_loop;

const std::string kCertFile = std::string(RAG_TEST_FIXTURES) + "/clients/self_signed_cert.pem";
const std::string kKeyFile = std::string(RAG_TEST_FIXTURES) + "/clients/self_signed_key.pem";

//! An HTTPS server on its own thread with a self-signed certificate for localhost and
//! 127.0.0.1, answering every request with {"ok": true}.
class SelfSignedTlsServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The thread starts last,
  // once the acceptor listens and the certificate and key are loaded, because serve uses them at
  // once.
  SelfSignedTlsServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(kCertFile);
    tls_.use_private_key_file(kKeyFile, asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread blocks in accept, so setting the flag alone would leave join waiting. The
  // flag is set first, then a throwaway connection wakes accept; in the other order the thread
  // could miss the flag and block again.
  ~SelfSignedTlsServer() {
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (ec || stopping_) continue;
      boost::beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A client that refuses the certificate breaks off the handshake. That must not end the
      // server, as the same test connects again with a trusting client.
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::read(stream, buffer, request, ec);
      if (ec) continue;
      bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
      response.body() = R"({"ok": true})";
      // Connections are served one after another with one request each, so the client is told not
      // to reuse this one.
      response.keep_alive(false);
      // Sets the content length from the body, so it has to come after the body is assigned.
      response.prepare_payload();
      bhttp::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  // Members are built in declaration order, and the acceptor needs io_ to exist first.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  // Atomic because the destructor writes it on one thread while serve reads it on another.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

HttpResponse post(HttpClient& client, const std::string& url) {
  // The coroutine uses client and url by reference, and its headers live in its own frame across
  // the await. That holds because run_on_loop finishes the request before post returns.
  auto request = [&]() -> asio::awaitable<HttpResponse> {
    const HeaderList headers = bearer_header("secret");
    std::string body = R"({"query": "q", "documents": ["d"]})";
    HttpResponse response = co_await client.post_json(url, std::move(body), headers);
    co_return response;
  };
  return run_on_loop(request());
}

TEST(HttpClient, SelfSignedCertificateFailsVerificationUnlessTrusted) {
  SelfSignedTlsServer server;
  // The certificate names both hosts, so a refusal comes from the missing trust and not from a
  // host name that does not match.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/v1/embeddings";
    HttpClient untrusting({.timeout = 5.0, .keep_alive = true, .extra_trusted_certs = {}});
    try {
      post(untrusting, url);
      ADD_FAILURE() << "the self-signed certificate was accepted for " << host;
    } catch (const HttpTransportError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos) << error.what();
    }

    // Naming the certificate file as an extra trusted one is the only change from the client
    // above, so it alone turns the failure into a 200.
    HttpClient trusting({.timeout = 5.0, .keep_alive = true, .extra_trusted_certs = kCertFile});
    const auto response = post(trusting, url);
    EXPECT_EQ(response.status, 200u) << host;
    EXPECT_EQ(response.body, R"({"ok": true})");
  }
}

TEST(HttpClient, SlowAnswerTimesOut) {
  auto& server = test::shared_local_models();
  // The answer takes ten times the client's timeout of 0.1 s, a margin that keeps a slow machine
  // from changing the result.
  server.set_faults(R"([{"endpoint": "rerank", "delay": 1.0}])");
  HttpClient client({.timeout = 0.1, .keep_alive = true, .extra_trusted_certs = {}});
  EXPECT_THROW(post(client, server.base_url() + "/rerank"), HttpTimeoutError);
}

TEST(HttpClient, StatusOutsideTwoHundredsIsReturnedAndRaisedOnRequest) {
  auto& server = test::shared_local_models();
  server.set_faults(R"([{"endpoint": "rerank", "status": 302}])");
  HttpClient client({.timeout = 5.0, .keep_alive = true, .extra_trusted_certs = {}});
  const std::string url = server.base_url() + "/rerank";
  const auto response = post(client, url);
  // A redirect status is handed back as it is, not followed and not thrown; only raise_for_status
  // turns it into an exception.
  EXPECT_EQ(response.status, 302u);
  EXPECT_THROW(response.raise_for_status(url), HttpStatusError);
}

TEST(HttpClient, EndpointDropsEveryTrailingSlash) {
  // All the slashes at the end of the base go, so the path's own slash is the single one between
  // them.
  EXPECT_EQ(endpoint_url("http://h:1/v1///", "/rerank"), "http://h:1/v1/rerank");
  EXPECT_EQ(endpoint_url("http://h:1/v1", "/rerank"), "http://h:1/v1/rerank");
}

}  // namespace
}  // namespace rag::http
