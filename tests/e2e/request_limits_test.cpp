#include "support/http_test_client.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace rag::test {
namespace {

std::string search_head(const std::string& content_length) {
  return "POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         content_length + "\r\n\r\n";
}

// A declared body beyond the configured limit is refused from its head alone: nothing is
// allocated for it (a length of 99999999999999 once ended the process) and none of it is read.
TEST(RequestLimits, BodiesBeyondTheConfiguredLimitAreRefusedAndTheServiceLives) {
  RagServiceProcess service("{}", R"({"server": {"max_request_body_mb": 1}})");
  const std::pair<const char*, std::string> cases[] = {
      {"far beyond any memory", search_head("99999999999999") + "{"},
      {"one byte over the configured MiB", search_head("1048577")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto answers = raw_exchange(service.port(), bytes, false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413u);
    EXPECT_TRUE(boost::json::parse(answers[0].body).at("detail").is_string());
  }
  EXPECT_EQ(service.request("GET", "/health").status, 200u);
}

}  // namespace
}  // namespace rag::test
