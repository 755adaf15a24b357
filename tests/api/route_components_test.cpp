/*
 * Mounts the API routes with empty or partial component sets and sends them real HTTP requests. A
 * handler that lacks what it needs must answer with a plain 500 instead of bringing the server
 * down, and a request that is wrong in itself must still get its own error. The metrics route is
 * the exception checked last, as it works with its metrics object alone.
 */
#include "api/route_components.hpp"

#include "api/import_router.hpp"
#include "api/internal_router.hpp"
#include "api/metrics_router.hpp"
#include "api/papers_router.hpp"
#include "metrics/service_metrics.hpp"
#include "support/http_test_client.hpp"

#include <gtest/gtest.h>

namespace rag::api {
namespace {

using test::http_request;

// Routes mounted without their components: a handler that needs a missing one answers 500,
// after the checks of the request that come before it.
TEST(RouteComponents, AMissingComponentIsAServerFaultAfterTheRequestChecks) {
  http::Router router;
  add_papers_routes(router, {});
  mount_import_router(router, {});
  add_internal_routes(router, {});
  add_metrics_routes(router, {});
  const test::TestServer server(router);
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  // The import names a file that does not exist and gets 404, which shows that the path is checked
  // before any component is needed. The other requests pass their checks and reach the missing
  // component.
  const struct {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  } cases[] = {
      {"GET", "/api/papers", "", 500},
      {"GET", "/api/papers/p1/file", "", 500},
      {"POST", "/search", R"({"query": "q"})", 500},
      {"GET", "/api/internal/papers/p1/chunks", "", 500},
      {"GET", "/api/import/p1/progress", "", 500},
      {"POST", "/api/import/p1/resume", "", 500},
      {"POST", "/api/import", R"({"file_path": "/no/such/file.pdf"})", 404},
      {"GET", "/metrics", "", 500},
  };
  for (const auto& c : cases) {
    const auto r = http_request(server.port(), c.method, c.target, c.body, json);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    // The fixed body tells the client nothing about which component is missing.
    if (c.status == 500) EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})") << c.target;
  }
}

TEST(RouteComponents, AScrapeNeedsOnlyTheMetrics) {
  http::Router router;
  // No other component is set, so the scrape has to succeed without any library to count.
  add_metrics_routes(router, {.metrics = std::make_shared<metrics::ServiceMetrics>()});
  const test::TestServer server(router);
  const auto r = http_request(server.port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 200u) << r.body;
}

}  // namespace
}  // namespace rag::api
