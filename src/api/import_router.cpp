/*
 * Serves the import endpoints: two handlers start an import, one from a path on the server and one
 * from a multipart upload, and a shared handler restarts an existing paper. The starting handlers
 * first put the PDF into the uploads directory, then pass its root-relative path to the
 * orchestrator, and delete the new copy again if the start is refused or fails. The run itself
 * goes on apart from the request, and stream_progress follows it through the progress record in
 * the SQLite store and any failure the orchestrator holds. ImportRefused becomes a 409 throughout,
 * while unexpected exceptions from a start are logged and answered 500.
 */
#include "api/import_router.hpp"

#include "api/pdf_check.hpp"
#include "api/route_components.hpp"
#include "api/stored_name.hpp"
#include "base/async.hpp"
#include "base/change_signals.hpp"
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
#include "pipeline_types/errors.hpp"
#include "stores/metadata/sqlite_store.hpp"

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

namespace rag::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// The returned shared_ptr keeps the orchestrator alive while the calling coroutine is suspended.
// The handlers take it outside their try blocks, so a missing component does not pass through the
// "start failed" logging there.
std::shared_ptr<PipelineOrchestrator> orchestrator_of(const ImportComponents& c) {
  return required(c.orchestrator, "rag_orchestrator 未初始化");
}

std::shared_ptr<SQLiteStore> sqlite_of(const ImportComponents& c) { return required(c.sqlite, "rag_sqlite 未初始化"); }

// A missing key, a null and a value of another type all give nullopt, but an empty string comes
// back as an empty string. A caller that wants empty treated as absent, as post_import does for
// the title, has to test for it.
std::optional<std::string> optional_text(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  return v && v->is_string() ? std::optional<std::string>(std::string(v->as_string())) : std::nullopt;
}

//! A refusal answered 409; a refused duplicate names the paper that holds its content.
http::HttpError refused(const ImportRefused& e) {
  // The id is added only when there is one, so the presence of paper_id in the body tells a client
  // that the refusal is about a duplicate.
  json::object fields;
  if (!e.existing_paper_id().empty()) fields["paper_id"] = e.existing_paper_id();
  return http::HttpError(409, e.what(), std::move(fields));
}

// The error_code overload keeps a failed removal from throwing. The callers run inside catch
// blocks, where a second exception would replace the error they are about to report. A file that
// is already gone is no error either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

//! Free bytes for an unprivileged writer on the file system holding path (its nearest existing
//! ancestor); none when it cannot be read.
std::optional<std::uint64_t> available_bytes(fs::path path) {
  // Climbs until something exists, because the uploads directory may not have been created yet. A
  // relative path such as "data/uploads" with neither part present shrinks to "data" and then to
  // the empty path, which is read as the current directory below.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) path = path.parent_path();
  // On failure fs::space fills its fields with the largest value instead of zero, so ec has to be
  // tested before available is used; otherwise an unreadable file system would look like one with
  // endless room.
  const fs::space_info space = fs::space(path.empty() ? fs::path(".") : path, ec);
  if (ec) return std::nullopt;
  return space.available;
}

//! Refuses a new file (507) while the uploads or the data file system has less free space than
//! the margin: the copy or a later stage would fail half-way on a full disk.
void require_free_space(const ImportComponents& c) {
  if (c.min_free_bytes == 0) return;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The two directories may sit on different file systems, so each is measured on its own and the
  // first one short of space decides the message.
  for (const fs::path& dir : {c.deployment.uploads_dir(), c.data_dir}) {
    if (dir.empty()) continue;
    // Space that cannot be measured does not block the import. The comparison is strict: exactly
    // min_free_bytes available still passes. The message divides down to whole MiB, so 1,572,863
    // bytes are shown as 1.
    const std::optional<std::uint64_t> available = available_bytes(dir);
    if (available && *available < c.min_free_bytes)
      throw http::HttpError(507, fmt::format("磁盘空间不足: 可用 {} MB, 低于导入所需的余量 {} MB (storage.min_free_mb)",
                                             *available / kMiB, c.min_free_bytes / kMiB));
  }
}

//! The integer value of a Last-Event-ID header, 0 when missing or not an integer.
std::int64_t last_event_id(const Request& req) {
  const auto header = req.header("Last-Event-ID");
  if (!header) return 0;
  // from_chars takes neither surrounding blanks nor a leading plus, so both are removed first: "
  // +42 " is read as 42.
  std::string text = utf8::trim(*header);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "12abc" stops before the end and an overlong number
  // sets ec, and both give 0. With 0 as the last sent sequence, stream_progress sends the current
  // state as soon as its event_seq is 1 or more.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

std::string import_complete_data(const std::string& paper_id, const std::string& stage) {
  return pyjson::dumps(json::object{{"paper_id", paper_id}, {"stage", stage}, {"server_ts", clock::unix_seconds()}},
                       {.ensure_ascii = false});
}

// Folds "key absent" and "key present but null" into one nullptr, so callers need a single test
// before they look at the value's type.
const json::value* non_null(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Decides whether a paper that has no progress record may be reported as done: either its status
// says completed or it already has at least one chunk. Otherwise stream_progress goes on waiting
// for a record to appear.
bool finished_without_record(const json::object& paper) {
  return string_member(paper, "status") == "completed" || int64_member(paper, "chunk_count") > 0;
}

//! The progress record as it reads once a failure the store refused is written: "failed", with
//! the failure's message, code and stage, one event after the record's last.
json::object with_held_failure(const std::optional<json::object>& record,
                               const PipelineOrchestrator::HeldFailure& held) {
  // Works on a copy, so the stored record stays as it is. Without a record it starts from an empty
  // object, and the fields set below are then the only ones.
  json::object failed = record.value_or(json::object{});
  failed["stage"] = "failed";
  failed["percent"] = 0;
  failed["stage_detail"] = held.stage_detail;
  failed["error_msg"] = held.message;
  const auto code = error_code_text(held.code);
  failed["error_code"] = code ? json::value(*code) : json::value(nullptr);
  // The sequence must move past the last stored one, or stream_progress would take the failure for
  // a state already sent. With a record at event_seq 7 the failure becomes 8, which a client that
  // has seen 7 still receives. Later reads build the same 8 again, so it is not sent twice.
  failed["event_seq"] = int64_member(failed, "event_seq") + 1;
  return failed;
}

//! Writes the stream's blocks; the first one also tells the client how long to wait before it
//! reconnects.
class ProgressWriter {
 public:
  explicit ProgressWriter(http::ResponseStream& out) : out_(out) {}
  asio::awaitable<void> write(std::string_view block) {
    // The retry text goes in front of whichever block happens to be first, be it a progress
    // message, a keep-alive or the closing event. The flag is cleared before the write suspends.
    std::string text = first_ ? http::sse_retry(kProgressRetryMilliseconds) : std::string();
    first_ = false;
    text += block;
    co_await out_.write(text);
  }

 private:
  // Held by reference: the stream must outlive the writer, which is a local of stream_progress.
  http::ResponseStream& out_;
  bool first_ = true;  // nothing written yet
};

//! The stream's last event, "import_complete" with the stage it ended on, then "close".
asio::awaitable<void> end_stream(ProgressWriter& out, const std::string& paper_id, const std::string& stage) {
  // The stage given here need not come from a record: stream_progress passes "done" for a finished
  // paper without one and "deleted" for a paper whose row is gone. The event carries no id, so it
  // does not change the Last-Event-ID a client sends on reconnecting.
  co_await out.write(http::sse_event("import_complete", import_complete_data(paper_id, stage)));
  co_await out.write(http::sse_comment("close"));
}

//! Sends the paper's progress until a terminal state, the client leaving, or the last poll. A
//! write to the paper's progress record wakes the stream at once; the polls stay as the
//! fallback and set the keep-alive rhythm. A failure the orchestrator holds because the store
//! took no writes counts as written.
asio::awaitable<void> stream_progress(http::ResponseStream& stream, std::shared_ptr<SQLiteStore> sqlite,
                                      std::shared_ptr<PipelineOrchestrator> orchestrator, std::string paper_id,
                                      json::object paper, std::int64_t last_sent, double poll_seconds) {
  // The coroutine owns its pointers, id and paper by value, since it goes on long after the
  // handler that created it has returned. Only the response stream is borrowed.
  ProgressWriter out(stream);
  // The watch is opened before the record is first read, so a write that lands between that read
  // and the wait below falls within the watch.
  ChangeSignals::Watch changes(sqlite->progress_changes(), paper_id, co_await asio::this_coro::executor);
  const auto poll_interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(poll_seconds));
  auto next_poll = std::chrono::steady_clock::now() + poll_interval;
  bool completed_seen = false;
  // The counter advances only when a full interval has passed, not on a wake-up by a write, so a
  // busy import does not use up the stream's time. At the default 0.5 seconds, 7200 polls make
  // 3600 seconds. Running out ends the stream without "import_complete"; a client can reconnect
  // and go on from its last id.
  for (int poll = 0; poll < kProgressMaxPolls;) {
    if (stream.client_gone()) co_return;
    std::optional<json::object> record = sqlite->get_progress(paper_id);
    // A held failure is laid over whatever the store returned, even over nothing, so a client
    // learns of a failed import although the store could not record it. Without an orchestrator
    // the stream runs on the store alone.
    if (const auto held = orchestrator ? orchestrator->held_failure(paper_id) : std::nullopt)
      record = with_held_failure(record, *held);
    if (record) {
      const json::value* stage_value = non_null(*record, "stage");
      // A record whose stage is missing, null or not a string counts as "pending", which is not
      // terminal, so the stream keeps waiting instead of failing.
      const std::string stage =
          stage_value && stage_value->is_string() ? std::string(stage_value->as_string()) : "pending";
      const bool terminal = stage == "done" || stage == "failed";
      if (stage == "done" && !completed_seen) {
        // The paper was read when the request came in and may be outdated by now. It is read again
        // before the "done" message is built from it. Should the row be gone, the old copy is
        // kept, and the deletion test further down can still end the stream.
        if (auto fresh = sqlite->get_paper(paper_id)) paper = std::move(*fresh);
        if (string_member(paper, "status") != "completed") {
          // Brings the paper's row in line with a "done" record: status completed and any earlier
          // error message cleared. The local copy is changed as well because it goes into the
          // event. completed_seen keeps this to one pass per stream, though the loop may see
          // "done" several times.
          sqlite->update_paper(paper_id, json::object{{"status", "completed"}, {"error_msg", nullptr}});
          paper["status"] = "completed";
        }
        completed_seen = true;
      }
      const std::int64_t seq = int64_member(*record, "event_seq");
      // Sends a state once. Several writes between two reads collapse into the newest: if the
      // record moves from 4 to 6 before it is read, the client gets 6 and not 5. A client
      // reconnecting with the terminal sequence skips this message but still gets the end of the
      // stream below.
      if (seq > last_sent) {
        last_sent = seq;
        const auto event = build_progress_event(paper_id, *record, &paper, clock::unix_seconds());
        co_await out.write(http::sse_event("message", progress_event_json(event), std::to_string(seq)));
      }
      // A "done" record is the run's last write: the end is told once the run has ended too, so
      // that a client may resume or reprocess the paper the moment it learns of the end.
      const bool run_ending = stage == "done" && orchestrator && orchestrator->is_running(paper_id);
      if (terminal && !run_ending) {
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
    // True means a write woke the stream: the record is read again at once, with next_poll left
    // where it was. Otherwise the deadline was reached, so the poll is counted and a new deadline
    // set. Leaving the deadline alone on a wake-up keeps frequent writes from pushing the
    // keep-alive back.
    if (co_await changes.wait_until(next_poll)) continue;
    ++poll;
    next_poll = std::chrono::steady_clock::now() + poll_interval;
    // Every tenth poll, which is every 5 seconds at the default interval. A quiet stream thus
    // still carries traffic.
    if (poll % 10 == 0) co_await out.write(http::sse_comment("keep-alive"));
  }
}

asio::awaitable<Response> get_import_progress(ImportComponents c, Request& req) {
  auto sqlite = sqlite_of(c);
  const std::string paper_id = req.path_param("paper_id");
  // The paper is looked up before the response is made, because a 404 is no longer possible once
  // the event stream has begun.
  auto paper = sqlite->get_paper(paper_id);
  if (!paper) throw http::HttpError(404, "论文不存在");
  const std::int64_t last_sent = last_event_id(req);
  // The orchestrator is passed as it is, possibly null, since progress can be told from the store
  // alone. The lambda is not a coroutine itself: it copies its captures into the parameters of
  // stream_progress, so the running stream does not depend on the lambda object. The captured
  // shared_ptrs keep store and orchestrator alive until the stream ends.
  co_return http::sse_response(
      [sqlite, orchestrator = c.orchestrator, paper_id, paper = std::move(*paper), last_sent,
       poll_seconds = c.progress_poll_seconds](http::ResponseStream& out) -> asio::awaitable<void> {
        return stream_progress(out, sqlite, orchestrator, paper_id, paper, last_sent, poll_seconds);
      });
}

// The checks that change nothing come first and stand outside the try block, so their own status
// codes (404, 507 and whatever open_pdf_file throws) reach the client instead of being turned into
// a 500. Only then is a copy made and the import started.
asio::awaitable<Response> post_import(ImportComponents c, Request& req) {
  const std::string file_path(req.json.at("file_path").as_string());
  std::error_code missing;
  if (!fs::exists(file_path, missing)) throw http::HttpError(404, "文件不存在: " + file_path);
  require_free_space(c);
  // The stream opened here is the one materialize_into_repo copies from, so the path is not opened
  // a second time for the copy.
  std::ifstream source = open_pdf_file(file_path);
  auto orchestrator = orchestrator_of(c);
  StoredCopy stored;
  // A copy made for a request that is refused or fails goes again: it belongs to no paper.
  const auto drop_copy = [&] {
    // copied stays false until materialize_into_repo returns a new copy, so a file that already
    // lay in the uploads directory is left alone when its import is refused.
    if (stored.copied) remove_quietly(c.deployment.root / stored.relative);
  };
  try {
    stored = materialize_into_repo(c.deployment, file_path, source);
    const auto title = optional_text(req.json, "title");
    ImportMetadata metadata;
    // An absent, null or empty title falls back to the file's name without its last extension: a
    // cleaned name of "Report.v2.pdf" gives "Report.v2".
    metadata.title =
        title && !title->empty() ? *title : fs::path(clean_file_name(last_component(file_path))).stem().string();
    metadata.authors = optional_text(req.json, "authors").value_or("");
    if (const json::value* year = non_null(req.json, "year")) metadata.year = year->as_int64();
    // at() throws on a missing key, so this line leans on the default of false that the route's
    // schema declares for force_reimport. Keep the two together when changing either.
    const bool force = req.json.at("force_reimport").as_bool();
    const std::string paper_id = co_await orchestrator->start_import(stored.relative, std::nullopt, force, metadata);
    co_return Response::json(json::object{{"paper_id", paper_id}, {"status", "pending"}});
  } catch (const ImportRefused& e) {
    drop_copy();
    throw refused(e);
  } catch (const std::exception& e) {
    drop_copy();
    log::larkspur().error("导入启动失败: {}", e.what());
    throw http::HttpError(500, e.what());
  }
}

//! The missing "file" part, refused like any undeclared form (422).
[[noreturn]] void missing_file_part() {
  // Used both for a request that is no multipart form at all and for a form without a usable file
  // part, so a client sees the same field error in either case.
  throw http::ValidationError(json::array{json::object{
      {"type", "missing"}, {"loc", json::array{"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}}});
}

//! Copies the current part of the reader into path, block by block.
asio::awaitable<void> write_part(http::MultipartReader& reader, const fs::path& path) {
  // The messages name no path: they reach the client.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // Tested at once, so that no block is read from the client for a file that could not be opened.
  // Removing a partly written file is left to the caller, which knows the path.
  if (!file) throw std::runtime_error("无法写入上传文件");
  std::array<char, 64 * 1024> block{};
  for (;;) {
    const std::size_t n = co_await reader.read(block.data(), block.size());
    if (n == 0) break;
    file.write(block.data(), static_cast<std::streamsize>(n));
    if (!file) throw std::runtime_error("写入上传文件失败");
  }
  // Closing flushes what is still buffered, and that last write can fail on a full disk. The state
  // is therefore tested again after close; without this a cut-off PDF would go on to the import.
  file.close();
  if (!file) throw std::runtime_error("写入上传文件失败");
}

asio::awaitable<Response> post_import_upload(ImportComponents c, Request& req) {
  const auto boundary = http::multipart_boundary(req.header("Content-Type").value_or(""));
  if (!boundary || !req.body_reader) missing_file_part();
  http::MultipartReader reader(*req.body_reader, *boundary);
  std::optional<http::PartInfo> part;
  // Skips the parts before the file, including one named "file" that has no filename, which is a
  // plain text field. The loop leaves the reader at the start of the file's content, where
  // write_part picks it up. If the form ends first, part is empty.
  while ((part = co_await reader.next_part()))
    if (part->name == "file" && part->filename) break;
  if (!part) missing_file_part();

  // The cleaned name serves the extension test, the stored name and the name given to the
  // orchestrator. The test ignores case, so "Paper.PDF" passes. It runs before any directory or
  // file is created, so a refusal here leaves nothing to remove.
  const std::string uploaded_name = clean_file_name(*part->filename);
  if (uploaded_name.empty() || !boost::algorithm::iends_with(uploaded_name, ".pdf"))
    throw http::HttpError(400, "只支持 PDF 文件");
  require_free_space(c);

  // Fetched before the content is read: without an orchestrator there is no point in receiving and
  // storing the whole upload.
  auto orchestrator = orchestrator_of(c);
  const fs::path uploads = c.deployment.uploads_dir();
  fs::path stored;
  try {
    fs::create_directories(uploads);
    // Assigned only after the directory exists. If creating it fails, stored is still empty and
    // the handler below has nothing to delete.
    stored = uploads / stored_file_name(uploaded_name);
    co_await write_part(reader, stored);
    // Reads the form to its end before the import starts. A body that breaks off or is malformed
    // after the file part then still ends in the MultipartError handler, which deletes the file,
    // and no import has begun on it.
    while (co_await reader.next_part()) {}
  } catch (const http::MultipartError&) {
    // A malformed body is the client's mistake, answered as such by the server.
    remove_quietly(stored);
    throw;
  } catch (const std::exception& e) {
    if (!stored.empty()) remove_quietly(stored);
    log::larkspur().error("上传导入失败: {}", e.what());
    require_free_space(c);  // a disk that filled up meanwhile is named as such
    throw http::HttpError(500, e.what());
  }

  // The orchestrator gets the path relative to the deployment root, with forward slashes on each
  // platform. With the root /srv/app, a file stored at /srv/app/x/a.pdf is passed as x/a.pdf.
  const std::string relative = stored.lexically_relative(c.deployment.root).generic_string();
  try {
    const std::string paper_id = co_await orchestrator->start_import(relative, uploaded_name);
    co_return Response::json(json::object{{"paper_id", paper_id},
                                          {"status", "pending"},
                                          {"metadata_status", "pending"},
                                          {"missing_fields", json::array{}}});
  } catch (const ImportRefused& e) {
    remove_quietly(stored);
    throw refused(e);
  } catch (const ImportFileMissing& e) {
    // Has its own clause ahead of the general one, so a file that has vanished is answered 409 and
    // not logged as an internal error. The removal is then usually a no-op, which remove_quietly
    // tolerates.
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

// Builds the handler for both restart routes, which differ in the orchestrator call, the status
// reported on success and the log text. The returned lambda is a coroutine that reads its captures
// through the closure object, so the handler must stay alive until a request it has started is
// finished.
http::Handler restart_handler(ImportComponents c, StartOperation start, std::string status, std::string log_format) {
  return [c = std::move(c), start = std::move(start), status = std::move(status),
          log_format = std::move(log_format)](Request& req) -> asio::awaitable<Response> {
    auto orchestrator = orchestrator_of(c);
    try {
      const std::string paper_id = co_await start(*orchestrator, req.path_param("paper_id"));
      co_return Response::json(json::object{{"paper_id", paper_id}, {"status", status}});
    } catch (const ImportRefused& e) {
      throw refused(e);
    } catch (const std::exception& e) {
      // log_format is known only at run time, hence fmt::runtime, which gives up the compile-time
      // check. The string may hold one placeholder, for the message; a second one would make fmt
      // throw while the error is being logged.
      log::larkspur().error(fmt::runtime(log_format), e.what());
      throw http::HttpError(500, e.what());
    }
  };
}

}  // namespace

// Returns early, with copied false, for a file that lies directly in the uploads directory;
// anything else, a file in a subdirectory of it included, is copied from source under a name from
// stored_file_name. The copied flag tells the caller whether it owns a file it must delete when
// the import does not start.
StoredCopy materialize_into_repo(const DeploymentPaths& deployment, const std::string& file_path,
                                 std::istream& source) {
  const fs::path& root = deployment.root;
  const fs::path uploads = deployment.uploads_dir();
  const fs::path absolute = fs::absolute(file_path).lexically_normal();
  try {
    // Both sides are resolved through symbolic links before they are compared, so a link inside
    // uploads that points elsewhere is copied. canonical throws when the path cannot be resolved,
    // while weakly_canonical also accepts an uploads directory that does not exist yet.
    if (fs::canonical(absolute).parent_path() == fs::weakly_canonical(uploads))
      return {absolute.lexically_relative(root).generic_string(), false};
  } catch (const fs::filesystem_error&) {
    // Not resolvable: copied like any other file.
  }
  fs::create_directories(uploads);
  const fs::path stored = uploads / stored_file_name(absolute.filename().string());
  std::ofstream out(stored, std::ios::binary | std::ios::trunc);
  // Inserting a stream buffer that yields no characters sets the failbit, so an empty source ends
  // as a failed copy below and not as an empty stored file.
  if (out) out << source.rdbuf();
  // Closed before the test, so that an error in the final flush counts too. A file that could not
  // be opened arrives at the same test, as out is already in a failed state.
  out.close();
  if (!out) {
    remove_quietly(stored);
    throw std::runtime_error("复制文件失败: " + file_path);
  }
  return {stored.lexically_relative(root).generic_string(), true};
}

namespace {

// The schemas of the import API's answers: the start answers, the refusal, and the progress
// stream's events.
void add_import_schemas(http::Router& router) {
  using http::or_null;
  using http::typed;
  const json::object paper_id = typed("string", "16 lowercase hexadecimal characters");
  router.add_schema(
      "ImportStarted",
      http::object_schema("The import runs in the background; follow its progress stream",
                          {{"paper_id", paper_id}, {"status", {{"const", "pending"}}}}, {"paper_id", "status"}));
  // maxItems 0 matches post_import_upload, which answers with an empty missing_fields array.
  router.add_schema(
      "UploadStarted",
      http::object_schema("The upload is stored and its import runs in the background",
                          {{"paper_id", paper_id},
                           {"status", {{"const", "pending"}}},
                           {"metadata_status", {{"const", "pending"}}},
                           {"missing_fields", {{"type", "array"}, {"items", typed("string")}, {"maxItems", 0}}}},
                          {"paper_id", "status", "metadata_status", "missing_fields"}));
  // The two values are the status strings handed to restart_handler where the routes are
  // registered; a new restart route needs its status added here.
  router.add_schema(
      "ImportRestarted",
      http::object_schema("The paper's import runs again in the background",
                          {{"paper_id", paper_id}, {"status", {{"enum", json::array{"resuming", "reprocessing"}}}}},
                          {"paper_id", "status"}));
  // paper_id is described but not required, since refused() adds it only when the refusal names an
  // existing paper.
  router.add_schema("ImportRefusal", http::object_schema("An import the service refuses to start",
                                                         {{"detail", typed("string", "Why, as shown to the user")},
                                                          {"paper_id", typed("string",
                                                                             "A refused duplicate only: the paper that "
                                                                             "already holds the file's content")}},
                                                         {"detail"}));
  // "pending" is also what stream_progress assumes for a record without a readable stage.
  const json::object stage{
      {"enum", json::array{"pending", "parse", "clean", "chunk", "embed", "index", "done", "failed"}}};
  router.add_schema(
      "ProgressEvent",
      http::object_schema(
          "One state of the paper's import (the data of a \"message\" event)",
          {{"paper_id", paper_id},
           {"stage", stage},
           {"percent", typed("integer", "Overall progress, 0 to 100")},
           {"step", typed("integer", "Sub-steps done within the stage")},
           {"total", typed("integer", "Sub-steps of the stage; 0 when undivided")},
           {"event_seq", typed("integer", "The event's sequence, also its id in the stream")},
           {"batch_id", typed("string")},
           {"server_ts", typed("number", "The server's clock, seconds since 1970-01-01 UTC")},
           {"server_iso", typed("string", "When the state was written, UTC ISO 8601")},
           {"stage_detail", typed("string", "What the stage is doing; on a failure, the stage that failed")},
           {"extracted_pages", typed("integer", "Pages read by the OCR channel so far")},
           {"total_pages", typed("integer", "Pages the OCR channel reads")},
           {"error", typed("string", "Why the import failed")},
           {"error_code", typed("string", "The failure's code, which decides retry and guidance")},
           {"chunk_count", typed("integer", "Stage \"done\" only: the chunks indexed")}},
          {"paper_id", "stage", "percent", "step", "total", "event_seq", "batch_id", "server_ts", "server_iso"}));
  router.add_schema(
      "ImportComplete",
      http::object_schema("The import has ended (the data of an \"import_complete\" event)",
                          {{"paper_id", paper_id},
                           {"stage", {{"enum", json::array{"done", "failed"}}}},
                           {"server_ts", typed("number", "The server's clock, seconds since 1970-01-01 UTC")}},
                          {"paper_id", "stage", "server_ts"}));
  // No key is required, because the kinds of block share none: a message has event, id and data,
  // the closing event has no id, and a comment block has neither event nor data. The retry value
  // can accompany any of them when it comes first.
  router.add_schema(
      "ProgressStreamBlock",
      http::object_schema(
          "One block of the progress stream, as a server-sent events reader sees it",
          {{"event", {{"enum", json::array{"message", "import_complete"}}}},
           {"id", typed("string", "\"message\" only: the event_seq as decimal text")},
           {"retry", typed("integer", "The first block only: milliseconds to wait before reconnecting")},
           {"data", {{"anyOf", json::array{http::schema_ref("ProgressEvent"), http::schema_ref("ImportComplete")}}}},
           {"comment",
            {{"enum", json::array{"keep-alive", "close"}}, {"description", "A comment block instead of an event"}}}},
          {}));
}

}  // namespace

// Registers the schemas that the answers below refer to by name, then the routes. The answers for
// a refusal, an internal failure and a full disk are built once and shared; the disk answer is
// listed only for the two routes that store a new file.
void mount_import_router(http::Router& router, const ImportComponents& c) {
  add_import_schemas(router);
  const auto refusal = http::json_answer(409, "The orchestrator refuses the import", "ImportRefusal");
  const auto failure = http::internal_error_answer();
  const auto disk_full = http::error_answer(
      507, "磁盘空间不足: the uploads or data file system has less free space than storage.min_free_mb");

  // The body is buffered and described by a schema because post_import reads its fields from
  // req.json. Each field's flags state whether it is required and whether null is accepted, which
  // is why the handler has to cope with a null year, title or authors.
  http::Route& import = router.post("/api/import", with_components(c, post_import));
  import.name = "post_import";
  import.body_mode = http::BodyMode::kBuffered;
  import.json_body = http::Schema{{"file_path", http::FieldType::kString, true},
                                  {"title", http::FieldType::kString, false, true},
                                  {"authors", http::FieldType::kString, false, true},
                                  {"year", http::FieldType::kInteger, false, true},
                                  { "force_reimport",
                                    http::FieldType::kBoolean,
                                    false,
                                    false,
                                    false }};
  import.doc = {.summary = "Import a PDF from the server's disk",
                .description =
                    "Copies the file into the uploads directory and starts its import in the "
                    "background. A file whose content is already in the library is refused (409, "
                    "with the existing paper's id); force_reimport is refused as well.",
                .request_schema = "ImportRequest",
                .answers = {
                  http::json_answer(200, "The import has started", "ImportStarted"),
                  http::error_answer(404, "文件不存在: no file at file_path"),
                  refusal,
                  disk_full,
                  failure
                }};

  // Streamed, so that post_import_upload can take the PDF from req.body_reader in blocks of 64 KiB
  // instead of having the whole file in memory.
  http::Route& upload = router.post("/api/import/upload", with_components(c, post_import_upload));
  upload.name = "post_import_upload";
  upload.body_mode = http::BodyMode::kStreamed;
  upload.doc = {.summary = "Upload a PDF and import it",
                .description =
                    "Stores the PDF of the form's \"file\" part and starts its import in the background. "
                    "A duplicate of a paper in the library is refused (409, with its id) and the stored "
                    "copy deleted.",
                .answers = {http::json_answer(200, "The import has started", "UploadStarted"),
                            http::error_answer(400, "只支持 PDF 文件: the file's name does not end in .pdf"), refusal,
                            disk_full, failure}};

  // The route names no paper lookup of its own: an id that cannot be resumed is for the
  // orchestrator to refuse, and restart_handler turns an ImportRefused into the 409 listed here.
  http::Route& resume =
      router.post("/api/import/{paper_id}/resume",
                  restart_handler(
                      c, [](PipelineOrchestrator& o, std::string id) { return o.start_resume(std::move(id)); },
                      "resuming", "resume 失败: {}"));
  resume.name = "post_import_resume";
  resume.doc = {.summary = "Resume a paper's import",
                .description = "Continues the import from the stage where it stopped.",
                .answers = {http::json_answer(200, "The import runs again", "ImportRestarted"), refusal, failure}};

  http::Route& reprocess =
      router.post("/api/import/{paper_id}/reprocess",
                  restart_handler(
                      c, [](PipelineOrchestrator& o, std::string id) { return o.start_reprocess(std::move(id)); },
                      "reprocessing", "reprocess 失败: {}"));
  reprocess.name = "post_import_reprocess";
  reprocess.doc = {.summary = "Reprocess a paper",
                   .description = "Runs every stage of the paper again under the same id.",
                   .answers = {http::json_answer(200, "The import runs again", "ImportRestarted"), refusal, failure}};

  // Describes the event stream as text whose content is a sequence of blocks, so the documentation
  // can give the shape of a single block although the response has no JSON body as a whole.
  json::object stream_schema{
      {"type", "string"},
      {"contentMediaType", "text/event-stream"},
      {"contentSchema", {{"type", "array"}, {"items", http::schema_ref("ProgressStreamBlock")}}}};
  // The 5 seconds promised for the keep-alive are ten polls at the default interval of 0.5
  // seconds. A different progress_poll_seconds or a change to the modulus in stream_progress makes
  // this text untrue.
  http::Route& progress = router.get("/api/import/{paper_id}/progress", with_components(c, get_import_progress));
  progress.name = "get_import_progress";
  progress.doc = {
      .summary = "Follow a paper's import",
      .description =
          "Server-sent events: a \"message\" event (id: its event_seq) for each new state of the import, "
          "then \"import_complete\" and the comment \"close\" when it has ended; the comment "
          "\"keep-alive\" every 5 seconds. The first block carries retry:. A client that reconnects "
          "with Last-Event-ID gets only the states after that one.",
      .request_headers = {{"Last-Event-ID",
                           "The last event_seq received; states up to it are not sent again",
                           {{"type", "string"}}}},
      .answers = {
          {200, "The event stream", "text/event-stream", stream_schema, {{"Cache-Control", "Always \"no-store\""}}},
          http::error_answer(404, "论文不存在: no paper has this id"),
          failure}};
}

}  // namespace rag::api
