/*
 * Sends real HTTP requests to a running server and checks routing, binding of bodies and query
 * strings to schemas, error answers and streaming. SetUp registers the routes and only then starts
 * the server, so each test has its own. Most tests go through get_json, which checks the status
 * and hands back the parsed body; those that need headers or a body that is not JSON call the
 * client directly. The handlers mostly echo what they were given, which makes the result of
 * routing or conversion visible in the answer.
 */
#include "http/server.hpp"

#include "base/py_json.hpp"
#include "support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rag::http {
namespace {

using boost::asio::awaitable;

// The answer names the route that was chosen and adds the decoded path parameters beside it. The
// text is captured by value because the handler runs long after this call has returned.
Handler reply(std::string text) {
  return [text](Request& req) -> awaitable<Response> {
    boost::json::object o{{"route", text}};
    for (const auto& [k, v] : req.path_params) o[k] = v;
    co_return Response::json(o);
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.get("/api/papers", reply("list"));
    // Registered before the literal /api/papers/search, so a router that took the first match
    // would answer "get" for that path.
    router.get("/api/papers/{paper_id}", reply("get"));
    router.get("/api/papers/search", reply("search"));
    router.del("/api/papers/{paper_id}", reply("delete"));
    router.del("/api/papers/trash/empty", reply("empty"));
    router.get("/api/internal/papers/{paper_id}/chunks", reply("chunks"));
    Route& typed =
        router.post("/typed", [](Request& req) -> awaitable<Response> { co_return Response::json(req.json); });
    // The last value for "force" is its default, which a body without that field receives. The
    // schema is set through the returned reference before another route is added, so nothing here
    // depends on the reference surviving later registrations.
    typed.json_body = Schema{{"file_path", FieldType::kString, true},
                             {"year", FieldType::kInteger, false, true},
                             {"force", FieldType::kBoolean, false, false, false}};
    router.get("/query", [](Request& req) -> awaitable<Response> { co_return Response::json(req.params); }).query =
        Schema{{"limit", FieldType::kInteger, false, false, 50}, {"q", FieldType::kString}};
    router.get("/boom", [](Request&) -> awaitable<Response> {
      throw std::runtime_error("secret cause");
      // Never reached, but it makes the lambda a coroutine: the exception is then raised while the
      // answer is awaited, not when the handler is called.
      co_return Response{};
    });
    router.get("/refuse", [](Request&) -> awaitable<Response> {
      throw HttpError(409, "文件已存在");
      co_return Response{};
    });
    Route& upload = router.post("/upload", [](Request& req) -> awaitable<Response> {
      std::size_t total = 0;
      char buf[1000];
      for (;;) {
        // Reads may return less than the buffer holds; only 0 means the body has ended.
        const std::size_t n = co_await req.body_reader->read_some(buf, sizeof buf);
        if (n == 0) break;
        total += n;
      }
      co_return Response::json(boost::json::object{{"bytes", total}});
    });
    upload.body_mode = BodyMode::kStreamed;
    router.get("/stream", [](Request&) -> awaitable<Response> {
      Response r;
      r.set_header("Content-Type", "text/event-stream");
      r.stream = [](ResponseStream& out) -> awaitable<void> {
        co_await out.write("event: a\ndata: 1\n\n");
        co_await out.write(": close\n\n");
      };
      co_return r;
    });
    server = std::make_unique<test::TestServer>(router);
  }

  // A wrong status is recorded without stopping, so the body is still parsed; an answer that is
  // not JSON then makes parse throw, which fails the test as well.
  boost::json::value get_json(const std::string& method, const std::string& target, unsigned expected,
                              const std::string& body = "") {
    const auto r = test::http_request(server->port(), method, target, body);
    EXPECT_EQ(r.status, expected) << target << " " << r.body;
    return boost::json::parse(r.body);
  }

  // Declared before the server, so it is destroyed after it.
  Router router;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(ServerTest, LiteralPathsWinOverTemplatesWhateverTheOrder) {
  // "/api/papers/search" fits both the literal and the {paper_id} template, and the literal must
  // win. The last case holds an escaped space, which must reach the handler as "p 1".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/api/papers", "list"},          {"GET", "/api/papers/search", "search"},
      {"GET", "/api/papers/abc", "get"},       {"DELETE", "/api/papers/trash/empty", "empty"},
      {"DELETE", "/api/papers/abc", "delete"}, {"GET", "/api/internal/papers/p%201/chunks", "chunks"},
  };
  for (const auto& [method, target, route] : cases) {
    EXPECT_EQ(get_json(method, target, 200).at("route"), route) << target;
  }
  EXPECT_EQ(get_json("GET", "/api/internal/papers/p%201/chunks", 200).at("paper_id"), "p 1");
  EXPECT_EQ(get_json("GET", "/nowhere", 404).at("detail"), "Not Found");
  // A known path with an unregistered method gives 405, while a path that no route fits gives 404.
  EXPECT_EQ(get_json("PATCH", "/api/papers", 405).at("detail"), "Method Not Allowed");
}

// A method the path does not have is refused with the methods it has, templates included.
TEST_F(ServerTest, AWrongMethodLearnsTheMethodsOfThePath) {
  // "/api/papers/abc" collects the methods of two routes on the same template.
  // "/api/papers/trash/empty" offers only DELETE, because {paper_id} covers a single segment and
  // so the GET template does not fit.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"PATCH", "/api/papers", "GET"},
      {"PUT", "/api/papers/abc", "GET, DELETE"},
      {"POST", "/api/papers/trash/empty", "DELETE"},
      {"DELETE", "/query", "GET"},
  };
  for (const auto& [method, target, allow] : cases) {
    const auto r = test::http_request(server->port(), method, target);
    EXPECT_EQ(r.status, 405u) << method << " " << target;
    // at() would throw for a missing header; this turns it into an empty string, and the
    // comparison then reports the request.
    EXPECT_EQ(r.headers.count("allow") ? r.headers.at("allow") : "", allow) << method << " " << target;
  }
}

TEST_F(ServerTest, BodyBindingRefusesMismatchesWith422) {
  auto ok = get_json("POST", "/typed", 200, R"({"file_path": "a.pdf", "year": "2020", "extra": 1})");
  // Binding converts the string "2020" to a number, drops the undeclared "extra" and fills in the
  // default of "force".
  EXPECT_EQ(pyjson::dumps(ok), R"({"file_path": "a.pdf", "year": 2020, "force": false})");

  auto missing = get_json("POST", "/typed", 422, R"({"year": 1})");
  const auto& e = missing.at("detail").at(0);
  EXPECT_EQ(e.at("type"), "missing");
  EXPECT_EQ(pyjson::dumps(e.at("loc")), R"(["body", "file_path"])");
  EXPECT_EQ(e.at("msg"), "Field required");

  // Values are converted only when nothing is lost: 1.5 is refused, not truncated to 1. An array
  // is valid JSON but not an object, so it has its own type, apart from the unclosed text, and an
  // empty body counts as "missing".
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"file_path": 5})", "string_type"},
      {R"({"file_path": "a", "year": "x"})", "int_parsing"},
      {R"({"file_path": "a", "year": 1.5})", "int_from_float"},
      {R"({"file_path": "a", "force": "maybe"})", "bool_parsing"},
      {R"({"file_path": "a")", "json_invalid"},
      {R"([1, 2])", "model_attributes_type"},
      {"", "missing"},
  };
  for (const auto& [body, type] : wrong) {
    EXPECT_EQ(get_json("POST", "/typed", 422, body).at("detail").at(0).at("type"), type) << body;
  }
}

TEST_F(ServerTest, QueryBindingConvertsAndRefuses) {
  EXPECT_EQ(pyjson::dumps(get_json("GET", "/query?q=%E4%B8%AD+x&limit=7", 200)), R"({"limit": 7, "q": "\u4e2d x"})");
  // An absent field with a default takes it; one without, such as q, is still present as null.
  EXPECT_EQ(pyjson::dumps(get_json("GET", "/query", 200)), R"({"limit": 50, "q": null})");
  const auto bad = get_json("GET", "/query?limit=ten", 422);
  EXPECT_EQ(pyjson::dumps(bad.at("detail").at(0).at("loc")), R"(["query", "limit"])");
}

TEST_F(ServerTest, HandlerFailuresBecomeDetailAnswers) {
  EXPECT_EQ(get_json("GET", "/refuse", 409).at("detail"), "文件已存在");
  // The text of an unexpected exception must stay out of the answer, unlike that of an HttpError,
  // which is meant for the client.
  EXPECT_EQ(get_json("GET", "/boom", 500).at("detail"), "Internal Server Error");
  // The server keeps serving after a failure.
  EXPECT_EQ(get_json("GET", "/api/papers", 200).at("route"), "list");
}

TEST_F(ServerTest, StreamedBodiesAndResponses) {
  const std::string big(300000, 'x');
  // Far more than the handler's 1000-byte buffer, so the total is right only if every read is
  // counted.
  EXPECT_EQ(get_json("POST", "/upload", 200, big).at("bytes"), 300000);
  const auto r = test::http_request(server->port(), "GET", "/stream");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "event: a\ndata: 1\n\n: close\n\n");
}

}  // namespace
}  // namespace rag::http
