#include "api/import_router.hpp"

#include "api/pdf_check.hpp"
#include "api/route_components.hpp"
#include "api/stored_name.hpp"
#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "http/multipart.hpp"
#include "http/sse.hpp"
#include "ingestion/orchestrator/import_refusal.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "ingestion/orchestrator/progress_event.hpp"
#include "stores/metadata/sqlite_store.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

namespace rag::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

std::shared_ptr<PipelineOrchestrator> orchestrator_of(const ImportComponents& c) {
  return required(c.orchestrator, "rag_orchestrator 未初始化");
}

std::shared_ptr<SQLiteStore> sqlite_of(const ImportComponents& c) {
  return required(c.sqlite, "rag_sqlite 未初始化");
}

std::optional<std::string> optional_text(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  return v && v->is_string() ? std::optional<std::string>(std::string(v->as_string())) : std::nullopt;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

//! The integer value of a Last-Event-ID header, 0 when missing or not an integer.
std::int64_t last_event_id(const Request& req) {
  const auto header = req.header("Last-Event-ID");
  if (!header) return 0;
  std::string text = utf8::trim(*header);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

std::string import_complete_data(const std::string& paper_id, const std::string& stage) {
  return pyjson::dumps(json::object{{"paper_id", paper_id}, {"stage", stage}, {"server_ts", clock::unix_seconds()}},
                       {.ensure_ascii = false});
}

const json::value* non_null(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

bool finished_without_record(const json::object& paper) {
  return string_member(paper, "status") == "completed" || int64_member(paper, "chunk_count") > 0;
}

//! The stream's last event, "import_complete" with the stage it ended on, then "close".
asio::awaitable<void> end_stream(http::ResponseStream& out, const std::string& paper_id, const std::string& stage) {
  co_await out.write(http::sse_event("import_complete", import_complete_data(paper_id, stage)));
  co_await out.write(http::sse_comment("close"));
}

//! Sends the paper's progress until a terminal state, the client leaving, or the last poll.
asio::awaitable<void> stream_progress(http::ResponseStream& out, std::shared_ptr<SQLiteStore> sqlite,
                                      std::string paper_id, json::object paper, std::int64_t last_sent) {
  bool completed_seen = false;
  for (int poll = 0; poll < kProgressMaxPolls; ++poll) {
    if (out.client_gone()) co_return;
    const auto record = sqlite->get_progress(paper_id);
    if (record) {
      const json::value* stage_value = non_null(*record, "stage");
      const std::string stage = stage_value && stage_value->is_string() ? std::string(stage_value->as_string()) : "pending";
      const bool terminal = stage == "done" || stage == "failed";
      if (stage == "done" && !completed_seen) {
        if (auto fresh = sqlite->get_paper(paper_id)) paper = std::move(*fresh);
        if (string_member(paper, "status") != "completed") {
          sqlite->update_paper(paper_id, json::object{{"status", "completed"}, {"error_msg", nullptr}});
          paper["status"] = "completed";
        }
        completed_seen = true;
      }
      const std::int64_t seq = int64_member(*record, "event_seq");
      if (seq > last_sent) {
        last_sent = seq;
        const auto event = build_progress_event(paper_id, *record, &paper, clock::unix_seconds());
        co_await out.write(http::sse_event("message", progress_event_json(event), std::to_string(seq)));
      }
      if (terminal) {
        co_await end_stream(out, paper_id, stage);
        co_return;
      }
    } else if (finished_without_record(paper)) {
      co_await end_stream(out, paper_id, "done");
      co_return;
    }
    // A paper deleted for good while it imported: its run stops and no record will end it.
    if (!sqlite->get_paper(paper_id)) {
      co_await end_stream(out, paper_id, "deleted");
      co_return;
    }
    co_await sleep_for(kProgressPollSeconds);
    if ((poll + 1) % 10 == 0) co_await out.write(http::sse_comment("keep-alive"));
  }
}

asio::awaitable<Response> get_import_progress(ImportComponents c, Request& req) {
  auto sqlite = sqlite_of(c);
  const std::string paper_id = req.path_param("paper_id");
  auto paper = sqlite->get_paper(paper_id);
  if (!paper) throw http::HttpError(404, "论文不存在");
  const std::int64_t last_sent = last_event_id(req);
  co_return http::sse_response([sqlite, paper_id, paper = std::move(*paper), last_sent](
                                   http::ResponseStream& out) -> asio::awaitable<void> {
    return stream_progress(out, sqlite, paper_id, paper, last_sent);
  });
}

asio::awaitable<Response> post_import(ImportComponents c, Request& req) {
  const std::string file_path(req.json.at("file_path").as_string());
  std::error_code missing;
  if (!fs::exists(file_path, missing)) throw http::HttpError(404, "文件不存在: " + file_path);
  std::ifstream source = open_pdf_file(file_path);
  auto orchestrator = orchestrator_of(c);
  StoredCopy stored;
  // A copy made for a request that is refused or fails goes again: it belongs to no paper.
  const auto drop_copy = [&] {
    if (stored.copied) remove_quietly(c.deployment.root / stored.relative);
  };
  try {
    stored = materialize_into_repo(c.deployment, file_path, source);
    const auto title = optional_text(req.json, "title");
    ImportMetadata metadata;
    metadata.title =
        title && !title->empty() ? *title : fs::path(clean_file_name(last_component(file_path))).stem().string();
    metadata.authors = optional_text(req.json, "authors").value_or("");
    if (const json::value* year = non_null(req.json, "year")) metadata.year = year->as_int64();
    const bool force = req.json.at("force_reimport").as_bool();
    const std::string paper_id = co_await orchestrator->start_import(stored.relative, std::nullopt, force, metadata);
    co_return Response::json(json::object{{"paper_id", paper_id}, {"status", "pending"}});
  } catch (const ImportRefused& e) {
    drop_copy();
    throw http::HttpError(409, e.what());
  } catch (const std::exception& e) {
    drop_copy();
    log::larkspur().error("导入启动失败: {}", e.what());
    throw http::HttpError(500, e.what());
  }
}

//! The missing "file" part, refused like any undeclared form (422).
[[noreturn]] void missing_file_part() {
  throw http::ValidationError(json::array{json::object{
      {"type", "missing"}, {"loc", json::array{"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}}});
}

//! Copies the current part of the reader into path, block by block.
asio::awaitable<void> write_part(http::MultipartReader& reader, const fs::path& path) {
  // The messages name no path: they reach the client.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("无法写入上传文件");
  std::array<char, 64 * 1024> block{};
  for (;;) {
    const std::size_t n = co_await reader.read(block.data(), block.size());
    if (n == 0) break;
    file.write(block.data(), static_cast<std::streamsize>(n));
    if (!file) throw std::runtime_error("写入上传文件失败");
  }
  file.close();
  if (!file) throw std::runtime_error("写入上传文件失败");
}

asio::awaitable<Response> post_import_upload(ImportComponents c, Request& req) {
  const auto boundary = http::multipart_boundary(req.header("Content-Type").value_or(""));
  if (!boundary || !req.body_reader) missing_file_part();
  http::MultipartReader reader(*req.body_reader, *boundary);
  std::optional<http::PartInfo> part;
  while ((part = co_await reader.next_part()))
    if (part->name == "file" && part->filename) break;
  if (!part) missing_file_part();

  const std::string uploaded_name = clean_file_name(*part->filename);
  if (uploaded_name.empty() || !boost::algorithm::iends_with(uploaded_name, ".pdf"))
    throw http::HttpError(400, "只支持 PDF 文件");

  auto orchestrator = orchestrator_of(c);
  const fs::path uploads = c.deployment.uploads_dir();
  fs::path stored;
  try {
    fs::create_directories(uploads);
    stored = uploads / stored_file_name(uploaded_name);
    co_await write_part(reader, stored);
    while (co_await reader.next_part()) {
    }
  } catch (const http::MultipartError&) {
    // A malformed body is the client's mistake, answered as such by the server.
    remove_quietly(stored);
    throw;
  } catch (const std::exception& e) {
    if (!stored.empty()) remove_quietly(stored);
    log::larkspur().error("上传导入失败: {}", e.what());
    throw http::HttpError(500, e.what());
  }

  const std::string relative = stored.lexically_relative(c.deployment.root).generic_string();
  try {
    const std::string paper_id = co_await orchestrator->start_import(relative, uploaded_name);
    co_return Response::json(json::object{{"paper_id", paper_id},
                                          {"status", "pending"},
                                          {"metadata_status", "pending"},
                                          {"missing_fields", json::array{}}});
  } catch (const ImportRefused& e) {
    remove_quietly(stored);
    throw http::HttpError(409, e.what());
  } catch (const ImportFileMissing& e) {
    remove_quietly(stored);
    throw http::HttpError(409, e.what());
  } catch (const std::exception& e) {
    remove_quietly(stored);
    log::larkspur().error("上传导入失败: {}", e.what());
    throw http::HttpError(500, e.what());
  }
}

//! Resume and reprocess: one orchestrator call, refusals as 409.
using StartOperation = std::function<asio::awaitable<std::string>(PipelineOrchestrator&, std::string)>;

http::Handler restart_handler(ImportComponents c, StartOperation start, std::string status, std::string log_format) {
  return [c, start, status, log_format](Request& req) -> asio::awaitable<Response> {
    auto orchestrator = orchestrator_of(c);
    try {
      const std::string paper_id = co_await start(*orchestrator, req.path_param("paper_id"));
      co_return Response::json(json::object{{"paper_id", paper_id}, {"status", status}});
    } catch (const ImportRefused& e) {
      throw http::HttpError(409, e.what());
    } catch (const std::exception& e) {
      log::larkspur().error(fmt::runtime(log_format), e.what());
      throw http::HttpError(500, e.what());
    }
  };
}

}  // namespace

StoredCopy materialize_into_repo(const DeploymentPaths& deployment, const std::string& file_path,
                                 std::istream& source) {
  const fs::path& root = deployment.root;
  const fs::path uploads = deployment.uploads_dir();
  const fs::path absolute = fs::absolute(file_path).lexically_normal();
  try {
    if (fs::canonical(absolute).parent_path() == fs::weakly_canonical(uploads))
      return {absolute.lexically_relative(root).generic_string(), false};
  } catch (const fs::filesystem_error&) {
    // Not resolvable: copied like any other file.
  }
  fs::create_directories(uploads);
  const fs::path stored = uploads / stored_file_name(absolute.filename().string());
  std::ofstream out(stored, std::ios::binary | std::ios::trunc);
  if (out) out << source.rdbuf();
  out.close();
  if (!out) {
    remove_quietly(stored);
    throw std::runtime_error("复制文件失败: " + file_path);
  }
  return {stored.lexically_relative(root).generic_string(), true};
}

void mount_import_router(http::Router& router, const ImportComponents& c) {
  http::Route& import = router.post("/api/import", with_components(c, post_import));
  import.name = "post_import";
  import.body_mode = http::BodyMode::kBuffered;
  import.json_body = http::Schema{{"file_path", http::FieldType::kString, true},
                                  {"title", http::FieldType::kString, false, true},
                                  {"authors", http::FieldType::kString, false, true},
                                  {"year", http::FieldType::kInteger, false, true},
                                  {"force_reimport", http::FieldType::kBoolean, false, false, false}};
  http::Route& upload = router.post("/api/import/upload", with_components(c, post_import_upload));
  upload.name = "post_import_upload";
  upload.body_mode = http::BodyMode::kStreamed;
  router.post("/api/import/{paper_id}/resume",
              restart_handler(
                  c, [](PipelineOrchestrator& o, std::string id) { return o.start_resume(std::move(id)); },
                  "resuming", "resume 失败: {}"))
      .name = "post_import_resume";
  router.post("/api/import/{paper_id}/reprocess",
              restart_handler(
                  c, [](PipelineOrchestrator& o, std::string id) { return o.start_reprocess(std::move(id)); },
                  "reprocessing", "reprocess 失败: {}"))
      .name = "post_import_reprocess";
  router.get("/api/import/{paper_id}/progress", with_components(c, get_import_progress)).name = "get_import_progress";
}

}  // namespace rag::api
