#include "http/server.hpp"

#include "http/hostile_requests.hpp"
#include "support/http_test_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rag::http
