/*
 * Runs an HTTP server in coroutines: serve() accepts connections and starts a session() for each,
 * which reads requests one after another and passes them to respond(). Control paths branch off
 * there; a model request is counted, parsed, matched against the fault rules, answered by the
 * method for its endpoint and logged. Counters, fault rules and the log are shared by all sessions
 * without locks, so the coroutines must run on one thread. The server object must outlive them, as
 * they work on its members.
 */
#include "model_server.hpp"

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "hashed_embedder.hpp"
#include "lexical_reranker.hpp"
#include "page_ocr.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <iostream>
#include <string_view>

namespace rag::local_models {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kPdfDataPrefix = "data:application/pdf;base64,";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

//! The model endpoint a path names, or empty.
std::string endpoint_of(std::string_view path) {
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  for (std::string_view name : {"embeddings", "rerank", "chat/completions"}) {
    // The slash is part of the suffix, so "/v1/rerank" matches under whatever base path, while
    // "/v1/myrerank" does not.
    if (ends_with(path, "/" + std::string(name))) return std::string(name);
  }
  return {};
}

// Empty when the header is absent or does not start with exactly "Bearer ". The key goes into the
// request record and to the fault rules.
std::string bearer_key(const bhttp::request<bhttp::string_body>& request) {
  std::string_view value = request[bhttp::field::authorization];
  constexpr std::string_view kPrefix = "Bearer ";
  return value.substr(0, kPrefix.size()) == kPrefix ? std::string(value.substr(kPrefix.size())) : std::string();
}

json::object error_body(const std::string& message) {
  return json::object{{"error", json::object{{"message", message}}}};
}

//! The data URL of the page part of a chat request.
std::string pdf_data_url(const json::object& body) {
  // The first image_url part wins, whichever message holds it; messages with plain string content
  // are passed over. A missing key or a value of the wrong kind throws, which respond() turns into
  // status 400.
  for (const auto& message : body.at("messages").as_array()) {
    const auto* content = message.as_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->as_array()) {
      const auto& object = part.as_object();
      if (object.if_contains("type") && object.at("type") == "image_url") {
        return std::string(object.at("image_url").as_object().at("url").as_string());
      }
    }
  }
  throw std::invalid_argument("no image_url part in the request");
}

}  // namespace

// The acceptor is held by reference, so it must live until this coroutine ends. An aborted accept
// or a closed acceptor ends the loop; other errors cost just that one connection.
asio::awaitable<void> ModelServer::serve(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // Detached, so a slow client does not hold up the next accept. The socket moves into the
    // session's own frame.
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ModelServer::session(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may take in the start of the next request, and those bytes wait
  // here for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    // A Beast parser reads a single message, so each request needs a fresh one.
    bhttp::request_parser<bhttp::string_body> parser;
    // Chat requests carry a whole PDF as base64, which can exceed Beast's default limit of 1 MB
    // for request bodies.
    parser.body_limit(256u * 1024 * 1024);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Request request = parser.release();
    Response response = co_await respond(request);
    response.keep_alive(request.keep_alive());
    // Sets the length header from the body, so it has to follow the last change to the body.
    response.prepare_payload();
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  // The client may have closed first; a failed shutdown changes nothing here.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// The request is taken by reference across suspension points. That holds because session() keeps
// it in its frame while it awaits the response.
asio::awaitable<ModelServer::Response> ModelServer::respond(const Request& request) {
  Response response{bhttp::status::ok, request.version()};
  response.set(bhttp::field::content_type, "application/json");
  const std::string target(request.target());
  // Branches off before the counters, so reading the statistics does not change them.
  if (target.rfind("/_control/", 0) == 0) co_return control(request);

  const std::string endpoint = endpoint_of(target);
  if (endpoint.empty() || request.method() != bhttp::verb::post) {
    response.result(bhttp::status::not_found);
    response.body() = json::serialize(error_body("not found: " + target));
    co_return response;
  }

  // Numbers start at 1 for each endpoint and follow the order of arrival. They are taken before
  // the body is parsed, so a request that ends in status 400 uses one up too.
  const int number = ++counts_[endpoint];
  const int now_in_flight = ++in_flight_[endpoint];
  max_in_flight_[endpoint] = std::max(max_in_flight_[endpoint], now_in_flight);
  const std::string key = bearer_key(request);

  Answer answer;
  bool malformed = false;
  json::object record{{"endpoint", endpoint}, {"number", number}, {"key", key}, {"body", request.body()}};
  // Whatever throws in here becomes a 400 answer and control still reaches the code below, which
  // lowers the in-flight count and logs the request. An early return would leave the count too
  // high.
  try {
    const json::object body = json::parse(request.body()).as_object();
    std::string text;
    if (endpoint == "embeddings") {
      const auto& input = body.at("input");
      std::size_t count = 0;
      if (input.is_string()) {
        text = input.as_string();
        count = 1;
      } else {
        // The fault rules see a batch as one text: ["a", "b"] gives "a\nb\n".
        for (const auto& item : input.as_array()) text += std::string(item.as_string()) + "\n";
        count = input.as_array().size();
      }
      record["inputs"] = count;
    } else if (endpoint == "rerank") {
      text = body.at("query").as_string();
      record["inputs"] = body.at("documents").as_array().size();
      record["top_n"] = body.if_contains("top_n") ? body.at("top_n") : json::value();
    } else {
      const std::string url = pdf_data_url(body);
      if (url.rfind(kPdfDataPrefix, 0) != 0) throw std::invalid_argument("the page is not a PDF data URL");
      text = page_markdown(base64::decode(std::string_view(url).substr(kPdfDataPrefix.size())));
    }
    record["text"] = text;

    const FaultAction fault = faults_.on_request(endpoint, number, key, text);
    // The request still counts as in flight while it sleeps, so delayed requests that overlap
    // raise the recorded peak. Other sessions go on in the meantime.
    co_await sleep_for(fault.delay);
    // An injected status takes precedence over an injected body, and either one replaces the
    // model's answer.
    if (fault.status) {
      answer = {*fault.status, error_body("injected status " + std::to_string(*fault.status))};
    } else if (fault.body) {
      answer = {200, *fault.body};
    } else if (endpoint == "embeddings") {
      answer = embeddings(body, fault);
    } else if (endpoint == "rerank") {
      answer = rerank(body, fault);
    } else {
      answer = chat(body, text, fault);
    }
    // Reached only if the answer was built without an exception, so a 400 answer keeps its
    // readable error body.
    malformed = fault.malformed;
  } catch (const std::exception& error) {
    answer = {400, error_body(error.what())};
  }
  --in_flight_[endpoint];
  record["status"] = answer.status;
  if (settings_.log_requests) std::cerr << json::serialize(record) << std::endl;
  // Moves the record away, so it must come after the status is added and the line is printed.
  request_log_.push_back(std::move(record));
  response.result(answer.status);
  // A malformed answer keeps its status and content type; just the body is cut-off JSON.
  response.body() = malformed ? std::string("{\"data\": [ this is not JSON") : pyjson::dumps(answer.body);
  co_return response;
}

ModelServer::Response ModelServer::control(const Request& request) {
  Response response{bhttp::status::ok, request.version()};
  response.set(bhttp::field::content_type, "application/json");
  const std::string target(request.target());
  try {
    if (target == "/_control/faults" && request.method() == bhttp::verb::post) {
      // Goes first: if the rules do not parse, the exception leaves the counters and the log as
      // they were.
      faults_.replace(json::parse(request.body()));
      counts_.clear();
      // in_flight_ is not cleared with the others, because requests still being answered will
      // lower it when they finish; from zero it would turn negative.
      max_in_flight_.clear();
      request_log_.clear();
      response.body() = "{}";
    } else if (target == "/_control/ocr-engine") {
      response.body() = json::serialize(json::object{{"available", ocr_engine_available()}});
    } else if (target == "/_control/stats") {
      json::object counts, peaks;
      for (const auto& [name, value] : counts_) counts[name] = value;
      for (const auto& [name, value] : max_in_flight_) peaks[name] = value;
      response.body() =
          json::serialize(json::object{{"counts", counts}, {"max_in_flight", peaks}, {"requests", request_log_}});
    } else {
      response.result(bhttp::status::not_found);
      response.body() = json::serialize(error_body("not found: " + target));
    }
  } catch (const std::exception& error) {
    response.result(bhttp::status::bad_request);
    response.body() = json::serialize(error_body(error.what()));
  }
  return response;
}

ModelServer::Answer ModelServer::embeddings(const json::object& body, const FaultAction& fault) {
  std::vector<std::string> texts;
  const auto& input = body.at("input");
  if (input.is_string()) {
    texts.emplace_back(input.as_string());
  } else {
    for (const auto& item : input.as_array()) texts.emplace_back(item.as_string());
  }
  // Lets a rule return too many or too few vectors: 3 texts with a delta of -1 give 2, and 1 text
  // with -5 gives 0, not a negative count.
  const long wanted = std::max(0L, static_cast<long>(texts.size()) + fault.vector_delta);
  json::array data;
  for (long i = 0; i < wanted; ++i) {
    // Surplus vectors wrap round: 2 texts with a delta of 1 use texts 0, 1, 0. The empty check
    // keeps the modulo from dividing by zero. The conditional makes a temporary string, which the
    // const reference keeps alive for this round.
    const std::string& text = texts.empty() ? std::string() : texts[static_cast<std::size_t>(i) % texts.size()];
    json::array vector;
    for (double value : hashed_embedding(text, settings_.dimension)) vector.emplace_back(value);
    data.push_back(json::object{{"object", "embedding"}, {"index", i}, {"embedding", std::move(vector)}});
  }
  // The indexes are already set and move with their items, so a client has to order by "index"
  // rather than by position.
  if (fault.reverse) std::reverse(data.begin(), data.end());
  json::value model = body.if_contains("model") ? body.at("model") : json::value("local-hash");
  return {200, json::object{{"object", "list"}, {"data", std::move(data)}, {"model", model}}};
}

ModelServer::Answer ModelServer::rerank(const json::object& body, const FaultAction& fault) {
  const std::string query(body.at("query").as_string());
  const auto& documents = body.at("documents").as_array();
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    scored.emplace_back(lexical_relevance(query, documents[i].as_string()), i);
  }
  // Stable, so equal scores keep the order of the documents: scores 0.5, 0.8, 0.5 give indexes 1,
  // 0, 2.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t top_n = documents.size();
  if (const auto* value = body.if_contains("top_n"); value && !value->is_null()) {
    // Capped at the number of documents, so the loop below stays inside scored. A negative or
    // fractional number throws and ends as status 400.
    top_n = std::min(top_n, value->to_number<std::size_t>());
  }
  json::array results;
  for (std::size_t i = 0; i < top_n; ++i) {
    results.push_back(json::object{{"index", scored[i].second}, {"relevance_score", scored[i].first}});
  }
  if (fault.reverse) std::reverse(results.begin(), results.end());
  return {200, json::object{{"id", "rerank-local"}, {"results", std::move(results)}}};
}

ModelServer::Answer ModelServer::chat(const json::object& body, const std::string& page_text,
                                      const FaultAction& fault) {
  std::string content = page_text;
  std::string finish_reason = "stop";
  // Counts the characters of the page as tokens, so usage grows with the text and is the same for
  // equal pages.
  std::int64_t completion_tokens = static_cast<std::int64_t>(utf8::length(page_text));
  if (fault.empty_finish_reason) {
    // Blank but not zero-length, so a client has to trim the content to notice that nothing came
    // back.
    content = " \n";
    finish_reason = *fault.empty_finish_reason;
    const auto* max_tokens = body.if_contains("max_tokens");
    // With "length" the whole allowance is reported as used: max_tokens 4096 gives 4096 completion
    // tokens. For other reasons, or without max_tokens, it is 0.
    completion_tokens = finish_reason == "length" && max_tokens ? max_tokens->to_number<std::int64_t>() : 0;
  }
  json::value model = body.if_contains("model") ? body.at("model") : json::value("local-ocr");
  json::object choice{{"index", 0},
                      {"message", json::object{{"role", "assistant"}, {"content", content}}},
                      {"finish_reason", finish_reason}};
  return {200, json::object{{"id", "chatcmpl-local"},
                            {"object", "chat.completion"},
                            {"model", model},
                            {"choices", json::array{choice}},
                            {"usage", json::object{{"prompt_tokens", 0},
                                                   {"completion_tokens", completion_tokens},
                                                   {"total_tokens", completion_tokens}}}}};
}

}  // namespace rag::local_models
