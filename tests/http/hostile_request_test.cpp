#include "http/server.hpp"

#include "http/hostile_requests.hpp"
#include "support/http_test_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace rag::http {
namespace {

class HostileRequestTest : public ::testing::Test {
 protected:
  Router router = hostile::router();
  test::TestServer server{router, hostile::limits()};
};

// Each refusal comes from the bytes sent so far (the client never ends its side), carries a
// JSON detail, and closes the connection; the server keeps serving.
TEST_F(HostileRequestTest, EveryMistakeGetsOneJsonRefusalThenTheConnectionCloses) {
  for (const auto& c : hostile::refused_requests()) {
    SCOPED_TRACE(c.name);
    std::vector<test::HttpResult> answers;
    EXPECT_NO_THROW(answers = test::raw_exchange(server.port(), c.bytes, false));
    if (answers.size() != 1) {
      ADD_FAILURE() << answers.size() << " answers";
      continue;
    }
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].headers.at("connection"), "close");
    const auto body = boost::json::parse(answers[0].body);
    EXPECT_TRUE(body.at("detail").is_string()) << answers[0].body;
  }
  EXPECT_EQ(test::http_request(server.port(), "GET", "/health").status, 200u);
}

TEST_F(HostileRequestTest, RequestsWithinTheLimitsAreServed) {
  const auto answers = test::raw_exchange(server.port(), hostile::served_requests()[2], true);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, R"({"parts":2,"bytes":15})");
  const std::string query = R"({"query": ")" + std::string(60000, 'q') + R"("})";
  EXPECT_EQ(test::http_request(server.port(), "POST", "/search", query).status, 200u);
}

// Connections are a resource too: one beyond the limit is answered 503 and closed while the
// others are served, and a connection that never sends its head is closed after the head time-out.
TEST(ConnectionLimits, ExcessConnectionsGet503AndSilentOnesAreClosed) {
  const Router router = hostile::router();
  ServerLimits limits = hostile::limits();
  limits.max_connections = 2;
  limits.head_timeout = std::chrono::seconds(1);
  test::TestServer server(router, limits);
  boost::asio::io_context ioc;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port());
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) held.emplace_back(ioc).connect(endpoint);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto refused = test::raw_exchange(server.port(), health, false);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 503u);
  EXPECT_EQ(refused[0].headers.at("connection"), "close");
  EXPECT_TRUE(boost::json::parse(refused[0].body).at("detail").is_string()) << refused[0].body;

  // The held connections send nothing and are closed; then requests are served again.
  for (auto& socket : held) {
    char byte = 0;
    boost::system::error_code ec;
    EXPECT_EQ(socket.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
  held.clear();
  EXPECT_EQ(test::http_request(server.port(), "GET", "/health").status, 200u);
}

}  // namespace
}  // namespace rag::http
