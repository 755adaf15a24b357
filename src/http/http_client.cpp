/*
 * Sends JSON POST requests over HTTP or HTTPS as coroutines and keeps connections open for reuse.
 * post_json parses the URL, builds the request, then takes an idle connection for the origin from
 * the pool or opens a new one. exchange sends the request and reads the answer, after which the
 * connection returns to the pool if both sides allow it. Failures of the network steps pass
 * through fail, which separates timeouts from other transport errors because only the latter may
 * be retried.
 */
#include "http/http_client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>

namespace rag::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A longer answer makes the parser report an error, which exchange turns into HttpTransportError.
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
constexpr std::size_t kMaxIdlePerOrigin = 16;

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string path_and_query;
  std::string origin() const { return (secure ? "https://" : "http://") + host + ":" + port; }
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpTransportError(fmt::format("invalid URL '{}'", url));
  Target target;
  std::string scheme(parsed->scheme());
  if (scheme == "https") {
    target.secure = true;
  } else if (scheme != "http") {
    throw HttpTransportError(fmt::format("unsupported URL scheme in '{}'", url));
  }
  target.host = std::string(parsed->encoded_host_address());
  if (target.host.empty()) throw HttpTransportError(fmt::format("URL without host '{}'", url));
  // An IPv6 address is kept without brackets, the form the resolver and make_address expect;
  // post_json puts them back for the Host header.
  if (target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.secure ? "443" : "80");
  target.path_and_query = std::string(parsed->encoded_path());
  // The request line needs a target even when the URL has no path.
  if (target.path_and_query.empty()) target.path_and_query = "/";
  if (parsed->has_query()) target.path_and_query += "?" + std::string(parsed->encoded_query());
  return target;
}

// Takes fractions of a second: 1.5 becomes 1500 ms in the clock's own unit.
std::chrono::steady_clock::duration phase_limit(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// phase is worded to fit both messages, as in "timed out while connecting" and "connecting
// failed".
[[noreturn]] void fail(const char* phase, const std::string& url, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    throw HttpTimeoutError(fmt::format("timed out while {} ({})", phase, url));
  }
  throw HttpTransportError(fmt::format("{} failed ({}): {}", phase, url, ec.message()));
}

}  // namespace

//! One open connection: plain TCP or TLS over TCP.
struct Connection {
  // open_connection sets exactly one of plain and tls, and tcp() depends on that.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  // Belongs to the connection because a read may take in more bytes than the parser has used so
  // far.
  beast::flat_buffer buffer;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  //! An idle keep-alive connection is usable when the peer has neither closed it nor sent
  //! anything unasked (a peek that would block).
  bool still_usable() {
    char byte;
    // recv returns 0 after an orderly close and 1 when bytes are waiting, such as a TLS close
    // alert. The peek leaves them in place, and MSG_DONTWAIT keeps the call from blocking the
    // thread.
    auto n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

//! Idle keep-alive connections by origin, and the TLS settings shared by every connection.
class ConnectionPool {
 public:
  explicit ConnectionPool(const HttpClientOptions& options) : tls_context_(ssl::context::tls_client) {
    tls_context_.set_default_verify_paths();
    // Adds to the system's certificates instead of replacing them. A file that cannot be loaded
    // throws, so the first request fails, not the client's constructor.
    if (!options.extra_trusted_certs.empty()) tls_context_.load_verify_file(options.extra_trusted_certs);
    tls_context_.set_verify_mode(ssl::verify_peer);
  }

  ssl::context& tls_context() { return tls_context_; }

  //! An idle connection to the origin still open, or null.
  std::unique_ptr<Connection> take(const std::string& origin) {
    auto found = idle_.find(origin);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    // Takes the most recently returned connection first. Those found unusable are destroyed, and
    // so closed, on the way.
    while (!list.empty()) {
      auto connection = std::move(list.back());
      list.pop_back();
      if (connection->still_usable()) return connection;
    }
    return nullptr;
  }

  void give_back(const std::string& origin, std::unique_ptr<Connection> connection) {
    auto& list = idle_[origin];
    // When the list is full, the connection is closed as the parameter goes out of scope.
    if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(connection));
  }

 private:
  ssl::context tls_context_;
  // There is no lock: requests on one client may interleave at suspension points but must not run
  // on several threads at once.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

namespace {

// Resolves, connects and, for https, does the TLS handshake. Each phase gets the full timeout, so
// with 10 seconds the three together may take up to 30.
asio::awaitable<std::unique_ptr<Connection>> open_connection(ConnectionPool& pool, const Target& target,
                                                             const std::string& url, double timeout) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  tcp::resolver resolver(executor);
  asio::steady_timer deadline(executor);
  deadline.expires_after(phase_limit(timeout));
  boost::system::error_code deadline_ec;
  // The resolver has no time limit of its own, so it races a timer, and the loser is cancelled.
  // Redirecting errors into ec matters: a lookup that threw would not count as finished for ||,
  // which would then wait for the timer.
  auto resolved =
      co_await (resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec)) ||
                deadline.async_wait(asio::redirect_error(asio::use_awaitable, deadline_ec)));
  if (resolved.index() == 1) fail("resolving the host", url, beast::error::timeout);
  if (ec) fail("resolving the host", url, ec);
  auto endpoints = std::get<0>(resolved);

  auto connection = std::make_unique<Connection>();
  if (target.secure) {
    connection->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, pool.tls_context());
  } else {
    connection->plain = std::make_unique<beast::tcp_stream>(executor);
  }
  connection->tcp().expires_after(phase_limit(timeout));
  co_await connection->tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("connecting", url, ec);
  // Sends small writes without waiting for earlier ones to be acknowledged. The result is ignored,
  // as the connection works without the option.
  connection->tcp().socket().set_option(tcp::no_delay(true), ec);

  if (target.secure) {
    auto& stream = *connection->tls;
    boost::system::error_code address_ec;
    asio::ip::make_address(target.host, address_ec);
    // address_ec is set when the host is a name and not an IP address. The TLS server name
    // extension carries only names, so addresses skip it.
    if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      fail("setting the TLS server name", url,
           boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // verify_peer alone accepts any certificate with a valid chain; this callback also requires it
    // to match the host. It has to be in place before the handshake.
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    connection->tcp().expires_after(phase_limit(timeout));
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("the TLS handshake", url, ec);
  }
  co_return connection;
}

//! Sends the request and reads the whole answer, each read under its own time limit.
//! answered is set once the first byte of the answer has arrived.
template <class Stream>
asio::awaitable<bhttp::response<bhttp::string_body>> exchange(Stream& stream, Connection& connection,
                                                              bhttp::request<bhttp::string_body>& request,
                                                              const std::string& url, double timeout, bool& answered) {
  boost::system::error_code ec;
  connection.tcp().expires_after(phase_limit(timeout));
  co_await bhttp::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("sending the request", url, ec);

  bhttp::response_parser<bhttp::string_body> parser;
  // Replaces Beast's much lower default limit for responses.
  parser.body_limit(kMaxBodyBytes);
  while (!parser.is_done()) {
    // Renewed before each read, so the timeout limits the silence between two pieces, not the
    // whole answer. A long answer may take far longer as long as bytes keep coming.
    connection.tcp().expires_after(phase_limit(timeout));
    auto received = co_await bhttp::async_read_some(stream, connection.buffer, parser,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Set before the error check, so an answer that breaks off midway is not taken for one that
    // never began.
    if (received > 0) answered = true;
    if (ec) fail("reading the response", url, ec);
  }
  // Removes the deadline, so that none is left on a connection that goes back to the pool.
  connection.tcp().expires_never();
  co_return parser.release();
}

}  // namespace

HttpStatusError::HttpStatusError(unsigned status, const std::string& reason, const std::string& url)
    : std::runtime_error(fmt::format("HTTP {} {} from {}", status, reason, url)), status_(status) {}

void HttpResponse::raise_for_status(const std::string& url) const {
  // Redirects are not followed, so a 3xx status counts as a failure too.
  if (status < 200 || status > 299) throw HttpStatusError(status, reason, url);
}

HttpClientOptions with_timeout(HttpClientOptions options, double timeout) {
  options.timeout = timeout;
  return options;
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

HeaderList bearer_header(const std::string& api_key) { return {{"Authorization", "Bearer " + api_key}}; }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

// Drops only the client's own reference. Requests under way keep the old pool until they finish,
// and a later request creates a new one.
void HttpClient::close() { pool_.reset(); }

asio::awaitable<HttpResponse> HttpClient::post_json(const std::string& url, std::string body,
                                                    const HeaderList& headers) {
  // Check and creation of the pool happen without a suspension in between, so concurrent first
  // requests share one pool.
  if (!pool_) pool_ = std::make_shared<ConnectionPool>(options_);
  // Keeps the pool and its TLS settings alive across the suspensions below, even if close() runs
  // meanwhile.
  std::shared_ptr<ConnectionPool> pool = pool_;

  const Target target = parse_target(url);
  const bool default_port = target.port == (target.secure ? "443" : "80");
  bool host_is_v6 = target.host.find(':') != std::string::npos;
  std::string host_header = host_is_v6 ? "[" + target.host + "]" : target.host;
  // The port is named only when it is not the scheme's default, for example "[::1]:8080".
  if (!default_port) host_header += ":" + target.port;

  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.path_and_query, 11};
  request.set(bhttp::field::host, host_header);
  request.set(bhttp::field::user_agent, "rag-service");
  request.set(bhttp::field::accept, "application/json");
  request.set(bhttp::field::content_type, "application/json");
  // set replaces a field of the same name, so the caller's headers override the defaults above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.keep_alive(options_.keep_alive);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();

  const std::string origin = target.origin();
  // Runs at most twice, and the request stays intact for the second round. Failures while opening
  // a connection lie outside the try block and are not retried.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> connection = options_.keep_alive ? pool->take(origin) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) connection = co_await open_connection(*pool, target, url, options_.timeout);

    // Once part of an answer has arrived, the server has taken the request, and sending the POST
    // again could carry it out twice.
    bool answered = false;
    bhttp::response<bhttp::string_body> response;
    try {
      if (connection->tls) {
        response = co_await exchange(*connection->tls, *connection, request, url, options_.timeout, answered);
      } else {
        response = co_await exchange(*connection->plain, *connection, request, url, options_.timeout, answered);
      }
    } catch (const HttpTimeoutError&) {
      throw;
    } catch (const HttpTransportError&) {
      // A kept-alive connection the server closed meanwhile: try once more on a fresh one.
      if (reused && !answered && round == 0) continue;
      throw;
    }

    // Only a connection whose answer was read to the end gets here. After an error, or when either
    // side wants to close, it is destroyed instead, so no later request meets the rest of an old
    // answer.
    if (options_.keep_alive && response.keep_alive()) pool->give_back(origin, std::move(connection));
    HttpResponse result;
    // Any status is returned as a normal result; callers that want an exception use
    // raise_for_status.
    result.status = response.result_int();
    result.reason = std::string(response.reason());
    result.body = std::move(response.body());
    co_return result;
  }
}

}  // namespace rag::http
