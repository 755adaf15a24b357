// ragctl search: sends a hybrid search to a running service and prints one block per result:
// rank, paper (with its title when the library has one), page, section, score and an excerpt.
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "cli/commands.hpp"
#include "cli/service_client.hpp"

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace rag::cli {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

//! Code points of a result's text shown under its heading.
constexpr std::size_t kExcerptLength = 160;

//! The text on one line (every run of white space becomes one space), cut to kExcerptLength.
std::string excerpt(const std::string& text) {
  // The work is done on code points rather than bytes, so the cut cannot split a UTF-8 sequence:
  // 160 Chinese characters may take 480 bytes.
  std::u32string line;
  for (char32_t cp : utf8::decode(text)) {
    if (!utf8::is_space(cp)) {
      line += cp;
    } else if (!line.empty() && line.back() != U' ') {
      // A space is added only after a character that is not one, which drops leading white space
      // and collapses runs: "\n a \n\n b" becomes "a b".
      line += U' ';
    }
  }
  // At most one space can be left at the end, so a single pop is enough. It comes before the
  // length check, so a text of exactly 160 characters followed by a newline gets no "…".
  if (!line.empty() && line.back() == U' ') line.pop_back();
  if (line.size() <= kExcerptLength) return utf8::encode(line);
  return utf8::encode(line.substr(0, kExcerptLength)) + "…";
}

//! The paper's title from the library, or "" when it has none or cannot be read.
std::string paper_title(const ServerAddress& server, const std::string& paper_id) {
  const StringResponse res = send_request(server, bhttp::verb::get, "/api/papers/" + paper_id);
  // A refused title request only leaves the title out of the heading. A connection that fails is
  // different: send_request throws, and the search command ends there.
  if (res.result_int() != 200) return "";
  const json::value paper = pyjson::loads(res.body());
  return paper.is_object() ? string_member(paper.as_object(), "title") : "";
}

// Members that are missing or of the wrong type do not drop the result: the page prints as 0 and
// the score as 0.000000, while an empty section prints as "-".
void print_result(std::size_t rank, const json::object& result, const std::string& title) {
  const std::string paper_id = string_member(result, "paper_id");
  std::string heading = "[" + std::to_string(rank) + "] paper " + paper_id;
  if (!title.empty()) heading += " 《" + title + "》";
  const json::value* page = result.if_contains("page");
  const json::value* score = result.if_contains("score");
  const std::string section = string_member(result, "section_title");
  std::printf("%s\n    page %lld | section %s | score %.6f\n    %s\n\n", heading.c_str(),
              page && page->is_number() ? static_cast<long long>(page->to_number<double>()) : 0LL,
              section.empty() ? "-" : section.c_str(), score && score->is_number() ? score->to_number<double>() : 0.0,
              excerpt(string_member(result, "content")).c_str());
}

int run(const Arguments& args) {
  std::string query;
  // Operands are joined by single spaces, so `search deep learning` and `search "deep learning"`
  // send the same query.
  for (const std::string& word : args.operands) query += (query.empty() ? "" : " ") + word;
  // The operand minimum in search_spec does not cover this case: `search ""` has one operand but
  // nothing to search for.
  if (utf8::trim(query).empty()) throw UsageError("QUERY is empty");
  const long long top_k = positive_integer(args, "--top-k", 10);
  const std::string url = server_url(args);
  const auto server = parse_server(url);
  if (!server) throw UsageError("无法识别的服务地址: " + url);

  json::object request{{"query", query}, {"top_k", top_k}};
  // paper_ids is sent only when --paper was given; otherwise the request carries just the query
  // and top_k.
  if (const auto papers = args.values("--paper"); !papers.empty())
    request["paper_ids"] = json::array(papers.begin(), papers.end());
  const StringResponse res = send_request(*server, bhttp::verb::post, "/search", json::serialize(request));
  if (res.result_int() != 200) {
    std::fprintf(stderr, "ragctl search: 检索失败 (HTTP %u): %s\n", res.result_int(), error_detail(res).c_str());
    return 1;
  }
  const json::value answer = pyjson::loads(res.body());
  // A null pointer here stands for both an answer that is not an object and one without "results",
  // so the check below covers the two together.
  const json::value* results = answer.is_object() ? answer.as_object().if_contains("results") : nullptr;
  if (!results || !results->is_array()) {
    std::fprintf(stderr, "ragctl search: 服务的回答无法识别: %s\n", res.body().c_str());
    return 1;
  }
  // This branch comes before the empty check and the title lookups, so --json prints nothing but
  // result lines: zero results give empty output and exit code 0, and no further requests are
  // made.
  if (args.has("--json")) {
    for (const auto& value : results->as_array())
      std::printf("%s\n", pyjson::dumps(value, {.ensure_ascii = false}).c_str());
    return 0;
  }
  if (results->as_array().empty()) {
    std::printf("没有找到结果\n");
    return 0;
  }

  // An empty title is kept as well, so a paper whose title could not be had is not asked for
  // again. Ten results from two papers cost two title requests.
  std::map<std::string, std::string> titles;  // paper id → title, read once per paper
  std::size_t rank = 0;
  for (const auto& value : results->as_array()) {
    // Skipped entries do not reach ++rank, so the printed ranks stay consecutive.
    if (!value.is_object()) continue;
    const json::object& result = value.as_object();
    const std::string paper_id = string_member(result, "paper_id");
    auto known = titles.find(paper_id);
    // A result without a paper id gets an empty title directly, since there is no paper to
    // request.
    if (known == titles.end())
      known = titles.emplace(paper_id, paper_id.empty() ? "" : paper_title(*server, paper_id)).first;
    print_result(++rank, result, known->second);
  }
  return 0;
}

// No max_operands is set here because an unquoted query arrives as one operand per word.
CommandSpec search_spec() {
  return {.operands = "QUERY...",
          .description =
              "Searches the library of a running service (POST /search) and prints the results, best\n"
              "first. QUERY is the words to search for (several operands are joined by spaces).\n",
          .options = {{"--paper", "ID", "search only this paper; repeat to search several papers"},
                      {"--top-k", "N", "number of results (default 10)"},
                      {"--json", nullptr, "one JSON line per result, as the service answers it"},
                      server_option()},
          .min_operands = 1};
}

}  // namespace

Command search_command() { return {"search", "search the library of a running service", search_spec, run}; }

}  // namespace rag::cli
