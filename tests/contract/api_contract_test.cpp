// The HTTP contract checked against the real service: every route driven through Prism, a
// validating proxy that checks each answer (status, media type, headers, body) against the
// service's own /openapi.json, for its success and each failure a client can meet; answers the
// proxy cannot carry as sent go around it and are checked by python3-jsonschema. Every answer
// the description names must be provoked. The description itself is held to Redocly's
// recommended rules. Each test prints its figures as "api_contract_*: value" lines, which
// bench/run api_contract reports.
#include "support/contract_tools.hpp"
#include "support/local_models.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"
#include "support/text_pdf.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kForm{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
const Headers kJson{{"Content-Type", "application/json"}};

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    out.push_back(path.substr(start, slash - start));
  out.push_back(path.substr(start));
  return out;
}

//! The described path a request's target falls under: a literal path before a template.
std::string described_path(const json::object& paths, const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (paths.contains(path)) return path;
  const auto wanted = segments(path);
  for (const auto& entry : paths) {
    const auto pattern = segments(std::string(entry.key()));
    if (pattern.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i)
      same = pattern[i] == wanted[i] || (pattern[i].starts_with('{') && !wanted[i].empty());
    if (same) return std::string(entry.key());
  }
  return path;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

//! One service behind its validating proxy, and the tally of what was sent through it.
class ContractRun {
 public:
  explicit ContractRun(const RagServiceProcess& service)
      : description_(service.request("GET", "/openapi.json").body),
        paths_(json::parse(description_).at("paths").as_object()),
        proxy_(description_, service.port()),
        validator_(description_),
        port_(service.port()) {}

  //! Sends one request through the proxy and expects its status. Each answer must satisfy the
  //! description; a request meant to succeed must satisfy it too (those meant to fail do not).
  HttpResult call(const std::string& method, const std::string& target, unsigned status, const std::string& body = "",
                  const Headers& headers = {}) {
    std::vector<ContractViolation> violations;
    HttpResult answer = proxy_.exchange(method, target, body, headers, violations);
    check(method, target, status, answer, violations);
    return answer;
  }

  //! Sends a request's bytes straight to the service, around the proxy, which would re-frame them
  //! or never send them; the one answer is checked by the answer validator.
  HttpResult call_around(const std::string& method, const std::string& target, unsigned status,
                         const std::string& bytes) {
    const auto answers = raw_exchange(port_, bytes, true);
    EXPECT_EQ(answers.size(), 1u) << method << " " << target;
    HttpResult answer = answers.empty() ? HttpResult{} : answers.front();
    check(method, target, status, answer, validator_.violations(method, described_path(paths_, target), answer));
    return answer;
  }

  //! The same for a start that a run still finishing refuses (409): sent again until accepted.
  HttpResult call_when_idle(const std::string& method, const std::string& target, unsigned status) {
    std::vector<ContractViolation> violations;
    HttpResult answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
      answer = proxy_.exchange(method, target, "", {}, violations);
      if (answer.status != 409) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    check(method, target, status, answer, violations);
    return answer;
  }

  //! Uploads a file as the form's "file" part.
  HttpResult upload(const std::string& target, const std::string& name, const std::string& content, unsigned status) {
    return call("POST", target, status, multipart_file(name, content), kForm);
  }

  //! Follows a paper's progress stream to its end.
  std::string follow(const std::string& paper_id) {
    return call("GET", "/api/import/" + paper_id + "/progress", 200).body;
  }

  //! Every described operation as a request: its method and its path, any paper id in it.
  std::vector<std::pair<std::string, std::string>> operations() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& path : paths_) {
      std::string target(path.key());
      if (const auto at = target.find("{paper_id}"); at != std::string::npos)
        target.replace(at, std::string("{paper_id}").size(), "0000000000000000");
      for (const auto& op : path.value().as_object()) {
        std::string method(op.key());
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.emplace_back(method, target);
      }
    }
    return out;
  }

  //! Every (method, path, status) the description declares.
  std::set<std::string> declared() const {
    std::set<std::string> out;
    for (const auto& path : paths_)
      for (const auto& op : path.value().as_object())
        for (const auto& answer : op.value().at("responses").as_object())
          out.insert(std::string(op.key()) + " " + std::string(path.key()) + " " + std::string(answer.key()));
    return out;
  }
  const std::set<std::string>& exercised() const { return exercised_; }
  int answers() const { return answers_; }
  int violations() const { return violations_; }

 private:
  void check(const std::string& method, const std::string& target, unsigned status, const HttpResult& answer,
             const std::vector<ContractViolation>& violations) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(answer.status, status) << answer.body;
    ++answers_;
    for (const auto& v : violations) {
      if (v.location.starts_with("request") && status >= 400) continue;
      ++violations_;
      ADD_FAILURE() << "contract violation at " << v.location << " (" << v.severity << "): " << v.message;
    }
    exercised_.insert(lower(method) + " " + described_path(paths_, target) + " " + std::to_string(answer.status));
  }

  std::string description_;
  json::object paths_;
  PrismProxy proxy_;
  AnswerValidator validator_;
  unsigned short port_;
  std::set<std::string> exercised_;
  int answers_ = 0;
  int violations_ = 0;
};

std::string paper_id_of(const HttpResult& answer) {
  return std::string(json::parse(answer.body).at("paper_id").as_string());
}

//! A request's bytes as a client sends them: the head, a blank line, the body as given.
std::string request_bytes(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) bytes.append(name).append(": ").append(value).append("\r\n");
  return bytes + "\r\n" + body;
}

//! Takes the one connection a service allows (server.max_connections 1) and keeps it open: once
//! held, a request on another connection is answered 503. A hold that came before the service
//! had let a previous connection go is refused itself; it is then taken again.
boost::asio::ip::tcp::socket hold_only_connection(boost::asio::io_context& ioc, unsigned short port) {
  const boost::asio::ip::tcp::endpoint service(boost::asio::ip::make_address("127.0.0.1"), port);
  const std::string probe = request_bytes("GET", "/health", {}, "");
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::ip::tcp::socket held(ioc);
    held.connect(service);
    const auto answers = raw_exchange(port, probe, true);
    if (!answers.empty() && answers.front().status == 503) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the service never refused a connection beyond its limit");
}

std::string pdf_of(const std::string& topic) {
  return make_text_pdf(
      {"Contract tests of " + topic + " read this page.", "A second page about " + topic + " and its measurements."});
}

//! Every route that reads a store or the temporary directory, sent to a service whose stores
//! failed under it: each answers 500. import_body names a PDF on disk; pdf is one to upload.
void provoke_store_failures(ContractRun& broken, const std::string& import_body, const std::string& pdf) {
  const std::string nobody = "/api/papers/0000000000000000";
  const std::vector<std::tuple<std::string, std::string, std::string>> store_reads{
      {"GET", "/api/papers", ""},
      {"GET", "/api/papers/search?q=glacier", ""},
      {"GET", "/api/papers/trash", ""},
      {"DELETE", "/api/papers/trash/empty", ""},
      {"GET", nobody, ""},
      {"PATCH", nobody, R"({"title": "Glaciers"})"},
      {"DELETE", nobody, ""},
      {"DELETE", nobody + "/permanent", ""},
      {"POST", nobody + "/restore", ""},
      {"GET", nobody + "/file", ""},
      {"GET", nobody + "/file-path", ""},
      {"POST", "/api/papers/batch-delete", R"({"paper_ids": ["0000000000000000"], "permanent": true})"},
      {"POST", "/api/import", import_body},
      {"GET", "/api/import/0000000000000000/progress", ""},
      {"POST", "/api/import/0000000000000000/resume", ""},
      {"POST", "/api/import/0000000000000000/reprocess", ""},
      {"POST", "/api/internal/chunks:batchGet", R"({"chunk_ids": ["0000000000000000:chunk_0000"]})"},
      {"GET", "/api/internal/papers/0000000000000000/chunks", ""},
      {"GET", "/metrics", ""}};
  for (const auto& [method, target, body] : store_reads)
    broken.call(method, target, 500, body, body.empty() ? Headers{} : kJson);
  broken.upload("/api/import/upload", "wetland.pdf", pdf, 500);
  broken.upload("/api/internal/extract-text", "note.pdf", pdf, 500);
}

TEST(ApiContract, EveryRouteAnswersAsItsDescriptionSays) {
  LocalModelsProcess models({"--dimension", "8"});
  const std::string settings = local_models_settings(models, 8, false);
  // Small body limits, so that the 413 of an oversized body is cheap to provoke.
  RagServiceProcess service(settings, R"({"server": {"max_request_body_mb": 1, "max_upload_mb": 1}})");
  // Keyword fallback on, and less free disk than imports keep (storage.min_free_mb).
  RagServiceProcess degraded(settings,
                             R"({"retrieval": {"keyword_fallback": true}, "storage": {"min_free_mb": 2000000000}})");
  ContractRun run(service);
  ContractRun fallback(degraded);

  run.call("GET", "/health", 200);
  run.call("GET", "/openapi.json", 200);
  run.call("GET", "/metrics", 200);

  // Import by upload and by path, with the refusals of each.
  const std::string first_pdf = pdf_of("wetland hydrology");
  const std::string first = paper_id_of(run.upload("/api/import/upload", "wetland.pdf", first_pdf, 200));
  EXPECT_NE(run.follow(first).find(R"("stage": "done", "server_ts")"), std::string::npos) << "the import completes";
  const auto duplicate = run.upload("/api/import/upload", "again.pdf", first_pdf, 409);
  EXPECT_EQ(paper_id_of(duplicate), first) << "the refused duplicate names the paper that holds it";
  run.upload("/api/import/upload", "notes.txt", "plain text", 400);
  run.call("POST", "/api/import/upload", 422, "--XyZ--\r\n", kForm);

  const TempDir disk;
  const auto second_file = disk.write("glacier.pdf", pdf_of("glacier retreat"));
  const std::string import_body = json::serialize(json::object{{"file_path", second_file.string()}, {"year", 2021}});
  const std::string second = paper_id_of(run.call("POST", "/api/import", 200, import_body, kJson));
  run.follow(second);
  run.call("POST", "/api/import", 409, import_body, kJson);
  run.call("POST", "/api/import", 404, R"({"file_path": "/nowhere/missing.pdf"})", kJson);
  run.call("POST", "/api/import", 422, R"({"title": "no path"})", kJson);
  run.call("GET", "/api/import/0000000000000000/progress", 404);
  fallback.upload("/api/import/upload", "wetland.pdf", first_pdf, 507);
  fallback.call("POST", "/api/import", 507, import_body, kJson);

  run.call_when_idle("POST", "/api/import/" + second + "/resume", 200);
  run.follow(second);
  run.call("POST", "/api/import/0000000000000000/resume", 409);
  run.call_when_idle("POST", "/api/import/" + first + "/reprocess", 200);
  run.follow(first);
  run.call("POST", "/api/import/0000000000000000/reprocess", 409);

  // The library.
  run.call("GET", "/api/papers", 200);
  run.call("GET", "/api/papers?include_failed=true&min_confidence=0", 200);
  run.call("GET", "/api/papers?include_failed=perhaps", 422);
  run.call("GET", "/api/papers/search?q=glacier&year_min=2000&limit=5", 200);
  run.call("GET", "/api/papers/search?year_min=recent", 422);
  run.call("GET", "/api/papers/" + first, 200);
  run.call("GET", "/api/papers/0000000000000000", 404);
  run.call("PATCH", "/api/papers/" + first, 200, R"({"title": "Wetlands", "keywords": ["water"], "year": 2020})",
           kJson);
  run.call("PATCH", "/api/papers/" + first, 422, R"({"year": "last year"})", kJson);
  run.call("PATCH", "/api/papers/0000000000000000", 404, R"({"title": "nobody"})", kJson);
  run.call("GET", "/api/papers/" + first + "/file", 200);
  run.call("GET", "/api/papers/" + first + "/file", 206, "", {{"Range", "bytes=0-99"}});
  run.call("GET", "/api/papers/" + first + "/file", 416, "", {{"Range", "bytes=99999999-"}});
  run.call("GET", "/api/papers/0000000000000000/file", 404);
  run.call("GET", "/api/papers/" + first + "/file-path", 200);
  run.call("GET", "/api/papers/0000000000000000/file-path", 404);

  // Search and chunk reads; a search whose embedding fails: 500 without the keyword fallback,
  // keyword results marked degraded with it.
  run.call("POST", "/search", 200, R"({"query": "glacier retreat", "top_k": 3})", kJson);
  run.call("POST", "/search", 422, R"({"top_k": 3})", kJson);
  const std::string oversized = std::string(2 << 20, 'a');
  const std::vector<std::pair<std::string, std::string>> json_routes{{"POST", "/search"},
                                                                     {"POST", "/api/import"},
                                                                     {"PATCH", "/api/papers/" + first},
                                                                     {"POST", "/api/papers/batch-delete"},
                                                                     {"POST", "/api/internal/chunks:batchGet"},
                                                                     {"POST", "/api/internal/backup"}};
  for (const auto& [method, target] : json_routes)
    run.call(method, target, 413, R"({"query": ")" + oversized + R"("})", kJson);
  for (const char* target : {"/api/import/upload", "/api/internal/extract-text"})
    run.upload(target, "large.pdf", "%PDF-1.4 " + oversized, 413);
  // A chunked body whose first chunk size is no number: the server's 400, around the proxy,
  // which would send the body re-framed.
  std::vector<std::pair<std::pair<std::string, std::string>, Headers>> body_routes;
  body_routes.reserve(json_routes.size() + 2);
  for (const auto& route : json_routes) body_routes.push_back({route, kJson});
  for (const char* target : {"/api/import/upload", "/api/internal/extract-text"})
    body_routes.push_back({{"POST", target}, kForm});
  for (auto& [route, headers] : body_routes) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    run.call_around(route.first, route.second, 400,
                    request_bytes(route.first, route.second, headers, "not a chunk size\r\n{}\r\n0\r\n\r\n"));
  }
  models.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  const auto failed = run.call("POST", "/search", 500, R"({"query": "glacier"})", kJson);
  EXPECT_NE(failed.body.find("Embedding"), std::string::npos) << failed.body;
  const auto keyword_only = fallback.call("POST", "/search", 200, R"({"query": "glacier"})", kJson);
  EXPECT_EQ(keyword_only.headers.at("x-search-degraded"), "dense");
  models.set_faults("[]");
  run.call("POST", "/api/internal/chunks:batchGet", 200,
           json::serialize(json::object{{"chunk_ids", {first + ":chunk_0000", "missing:chunk_0000"}}}), kJson);
  run.call("POST", "/api/internal/chunks:batchGet", 422, "{}", kJson);
  run.call("GET", "/api/internal/papers/" + first + "/chunks", 200);

  // A backup of the library; a destination that holds it already is refused.
  const TempDir backups;
  const std::string backup_body = json::serialize(json::object{{"dest", (backups.path() / "copy").string()}});
  run.call("POST", "/api/internal/backup", 200, backup_body, kJson);
  run.call("POST", "/api/internal/backup", 409, backup_body, kJson);
  run.call("POST", "/api/internal/backup", 422, R"({"uploads": true})", kJson);
  // A destination below a file cannot be made: the copy fails.
  const fs::path blocker = backups.path() / "file";
  std::ofstream(blocker) << "not a directory";
  run.call("POST", "/api/internal/backup", 500, json::serialize(json::object{{"dest", (blocker / "copy").string()}}),
           kJson);

  // Attachments.
  run.upload("/api/internal/extract-text", "note.pdf", pdf_of("attachments"), 200);
  run.upload("/api/internal/extract-text", "table.csv", "name,value\nalpha,1\n", 200);
  run.upload("/api/internal/extract-text", "program.exe", "MZ", 422);
  run.upload("/api/internal/extract-text", "fake.pdf", "not a PDF at all", 422);
  run.call("POST", "/api/internal/extract-text", 422, "--XyZ--\r\n", kForm);

  // Trash and deletes.
  run.call("DELETE", "/api/papers/" + first, 200);
  run.call("DELETE", "/api/papers/0000000000000000", 404);
  run.call("GET", "/api/papers/trash", 200);
  run.call("POST", "/api/papers/" + first + "/restore", 200);
  run.call("POST", "/api/papers/" + first + "/restore", 409);
  run.call("POST", "/api/papers/0000000000000000/restore", 404);
  run.call("POST", "/api/papers/batch-delete", 200,
           json::serialize(json::object{{"paper_ids", {second, "0000000000000000"}}}), kJson);
  run.call("POST", "/api/papers/batch-delete", 422, R"({"permanent": true})", kJson);
  run.call("DELETE", "/api/papers/trash/empty", 200);
  run.call("DELETE", "/api/papers/" + first + "/permanent", 200);

  // Embedding the library again (empty by now), and where that stands.
  run.call("POST", "/api/internal/reembed", 200);
  run.call("GET", "/api/internal/reembed", 200);

  // A head beyond the service's limit, on every operation.
  const std::string padding(20 * 1024, 'x');
  const Headers oversized_head{
      {"X-Padding-1", padding}, {"X-Padding-2", padding}, {"X-Padding-3", padding}, {"X-Padding-4", padding}};
  for (const auto& operation : run.operations()) run.call(operation.first, operation.second, 431, "", oversized_head);

  // A service without an embedding service refuses to embed the library again. Then its stores
  // fail under it: another SQLite connection renames the papers and the chunks tables away, and
  // the temporary directory goes. Every route that reads them answers 500.
  const TempDir scratch;
  const auto temporary = scratch.path() / "tmp";
  std::filesystem::create_directories(temporary);
  RagServiceProcess failing("{}", "{}", {{"TMPDIR", temporary.string()}});
  ContractRun broken(failing);
  broken.call("POST", "/api/internal/reembed", 409);
  sqlite_exec(failing.data_dir() / "metadata.db", "ALTER TABLE papers RENAME TO papers_gone");
  sqlite_exec(failing.data_dir() / "vector_store/vectors.db", "ALTER TABLE chunks RENAME TO chunks_gone");
  std::filesystem::remove_all(temporary);
  provoke_store_failures(broken, import_body, first_pdf);

  // A connection beyond the server's limit is answered 503 before its request is read, whatever
  // the operation; around the proxy, whose own connection would take the one place.
  degraded.stop();
  degraded.reconfigure(settings, R"({"server": {"max_connections": 1, "head_timeout": 600}})");
  degraded.start();
  {
    boost::asio::io_context ioc;
    const auto held = hold_only_connection(ioc, degraded.port());
    for (const auto& [method, target] : fallback.operations())
      fallback.call_around(method, target, 503, request_bytes(method, target, {{"Content-Length", "0"}}, ""));
  }

  std::set<std::string> declared = run.declared();
  std::size_t exercised = 0;
  for (const auto* r : {&run, &fallback, &broken})
    for (const auto& pair : r->exercised()) exercised += declared.erase(pair);
  std::string missed;
  for (const auto& pair : declared) missed += "\n  " + pair;
  EXPECT_TRUE(declared.empty()) << "the description names answers no request provoked:" << missed;
  std::cout << "api_contract_statuses_exercised: " << exercised << " of " << exercised + declared.size()
            << " (operation, status) pairs described\n"
            << "api_contract_answers_validated: " << run.answers() + fallback.answers() + broken.answers() << "\n"
            << "api_contract_violations: " << run.violations() + fallback.violations() + broken.violations() << "\n"
            << "described but not provoked:" << missed << std::endl;
}

TEST(ApiContract, TheDescriptionPassesRedoclysRecommendedRules) {
  RagServiceProcess service("{}");
  const LintReport lint = redocly_lint(service.request("GET", "/openapi.json").body);
  EXPECT_EQ(lint.errors, 0) << lint.text;
  EXPECT_EQ(lint.warnings, 0) << lint.text;
  std::cout << "api_contract_redocly_errors: " << lint.errors << "\n"
            << "api_contract_redocly_warnings: " << lint.warnings << std::endl;
}

}  // namespace
}  // namespace rag::test
