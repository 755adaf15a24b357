// The outgoing HTTP client of the model service clients: POSTs a JSON body over HTTP or HTTPS
// on the event loop, with one time limit for every phase (connect, handshake, send, each wait
// for response data), no redirects followed, and a keep-alive connection pool created on the
// first request. HTTPS verifies the certificate chain against the system's CA store and the
// host name. Header values (bearer keys among them) are never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag::http {

//! A transport failure: name resolution, connection, TLS, sending or reading.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A phase of the request took longer than the client's time limit.
class HttpTimeoutError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

//! An answer with a status outside 200-299 (redirects included).
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(unsigned status, const std::string& reason, const std::string& url);
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::string body;
  //! Throws HttpStatusError unless the status is in 200-299.
  void raise_for_status(const std::string& url) const;
};

struct HttpClientOptions {
  double timeout = 60.0;            //!< seconds allowed for each phase of a request
  bool keep_alive = true;           //!< false: a new connection per request, closed after it
  std::string extra_trusted_certs;  //!< tests only: a PEM file trusted beside the system CAs
};

//! options with the per-phase time-out of a model client's settings.
HttpClientOptions with_timeout(HttpClientOptions options, double timeout);

//! base_url with every trailing "/" removed, followed by path ("/embeddings").
std::string endpoint_url(std::string_view base_url, std::string_view path);

//! The one header that carries an API key.
HeaderList bearer_header(const std::string& api_key);

class ConnectionPool;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  //! POSTs body (JSON) to url with the given extra headers; returns whatever status came back.
  boost::asio::awaitable<HttpResponse> post_json(const std::string& url, std::string body, const HeaderList& headers);

  //! Drops the pool and its idle connections; the next request opens a new pool.
  void close();

  //! Whether a pool is open (for tests and diagnostics).
  bool has_pool() const { return pool_ != nullptr; }

 private:
  HttpClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;  // created lazily; requests in flight keep theirs alive
};

}  // namespace rag::http
