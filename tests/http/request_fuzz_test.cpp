// Deterministic mutation fuzzing of the HTTP request parser and the multipart reader: the seeds
// (the hostile requests and some the server serves) and their mutations go to the running
// server over loopback. Whatever the bytes, the server answers or closes in time, never with a
// server error, every refusal carries a JSON detail, and it keeps serving. A fixed number of
// inputs (RAG_FUZZ_ITERATIONS overrides it), the same in every run; an input that brings the
// process down is printed in hexadecimal, one answered wrongly in the failure message.
#include "http/server.hpp"

#include "http/hostile_requests.hpp"
#include "support/byte_mutator.hpp"
#include "support/fuzz_budget.hpp"
#include "support/http_test_client.hpp"
#include "support/input_in_flight.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cstdio>

namespace rag::http {
namespace {

// The start of an input, printable, for a failure message.
std::string shown(const std::string& input) {
  std::string out;
  for (const unsigned char c : input.substr(0, 300)) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : std::string(escaped);
  }
  return out;
}

// Empty when the answers are sound, else what is wrong with them.
std::string fault_in(const std::vector<test::HttpResult>& answers) {
  for (const auto& a : answers) {
    if (a.status >= 500) return "answered " + std::to_string(a.status) + ": " + a.body;
    if (a.status < 400) continue;
    boost::system::error_code ec;
    const auto body = boost::json::parse(a.body, ec);
    if (ec || !body.is_object() || !body.as_object().contains("detail")) {
      return "refusal " + std::to_string(a.status) + " without a JSON detail: " + a.body;
    }
  }
  return "";
}

// A few seconds of a Release build; the sanitizer build tries the same inputs, more slowly.
constexpr std::size_t kIterations = 6000;

TEST(RequestFuzz, AnyByteStreamGetsAnAnswerOrACloseButNoServerError) {
  Router router = hostile::router();
  test::TestServer server(router, hostile::limits());
  std::vector<std::string> seeds = hostile::served_requests();
  for (auto& c : hostile::refused_requests()) seeds.push_back(std::move(c.bytes));

  test::InputInFlight in_flight;
  const auto check = [&](std::size_t iteration, const std::string& input) {
    in_flight.set(iteration, input);
    try {
      const std::string fault = fault_in(test::raw_exchange(server.port(), input, true));
      if (!fault.empty()) ADD_FAILURE() << fault << "\nfor input " << iteration << ": " << shown(input);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\nfor input " << iteration << ": " << shown(input);
    }
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) check(i, seeds[i]);

  test::ByteMutator mutator(seeds, std::string("\r\n:;=-\" 0123456789abcdefABCDEF\x00\xff", 32), 20260314);
  const std::size_t iterations = test::fuzz_iterations(kIterations);
  // The bytes in flight stay alive until the next input replaces them.
  std::string input;
  for (std::size_t iteration = 0; iteration < iterations && !HasFailure(); ++iteration) {
    input = mutator.next();
    check(seeds.size() + iteration, input);
  }
  RecordProperty("runs", static_cast<int>(iterations));
  EXPECT_EQ(test::http_request(server.port(), "GET", "/health").status, 200u);
}

}  // namespace
}  // namespace rag::http
