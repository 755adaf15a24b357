/*
 * Takes one PDF from upload to a final ImportResult. An accepted upload is followed through the
 * service's progress events until the import ends; a refusal as duplicate is looked up by content
 * hash and either skipped or followed, if that paper is still being imported. Files of one run
 * share the context, whose followed map lets only one of them follow a given paper. Failures end
 * up in the result, while a cancellation is passed on as an exception.
 */
#include "cli/file_import.hpp"

#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "cli/progress_follower.hpp"

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

namespace rag::cli {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

//! The start of the service's refusal of a file whose content it holds already.
constexpr std::string_view kDuplicatePrefix = "重复文件";

// A null, a floating-point number or a missing key counts as absent rather than as an error.
std::optional<std::int64_t> optional_int(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  return value && value->is_int64() ? std::optional<std::int64_t>(value->as_int64()) : std::nullopt;
}

// An answer that is no object or has no paper_id throws; run turns that into a client_error
// result.
std::string answered_paper_id(const StringResponse& res) {
  const json::value answer = pyjson::loads(res.body());
  std::string id = answer.is_object() ? string_member(answer.as_object(), "paper_id") : "";
  if (id.empty()) throw std::runtime_error("服务的回答无法识别: " + res.body());
  return id;
}

class FileImport {
 public:
  FileImport(ImportContext& context, fs::path file, RunningImport& import, const FileImportHooks& hooks)
      : context_(context), file_(std::move(file)), import_(import), hooks_(hooks) {
    result_.path = import.path;
  }

  // The handlers go from specific to general: the last would also catch the two kinds above it and
  // lose their error code.
  asio::awaitable<ImportResult> run() {
    try {
      const StringResponse res = co_await context_.service.upload_pdf(file_);
      const std::string detail = res.result_int() == 200 ? "" : error_detail(res);
      if (res.result_int() == 200) {
        // Kept in a local because follow takes it by reference and reads it again after
        // suspensions.
        const std::string paper_id = answered_paper_id(res);
        co_await follow(paper_id);
      } else if (res.result_int() == 409 && detail.starts_with(kDuplicatePrefix)) {
        co_await resolve_duplicate(detail);
      } else {
        fail("upload_refused", "上传被拒绝 (HTTP " + std::to_string(res.result_int()) + "): " + detail);
      }
    } catch (const boost::system::system_error& e) {
      // A cancelled import yields no result at all; the exception goes to whoever awaits it.
      if (e.code() == asio::error::operation_aborted) throw;
      fail("service_unreachable", e.what());
    } catch (const ServiceUnreachable& e) {
      fail("service_unreachable", e.what());
    } catch (const std::exception& e) {
      fail("client_error", e.what());
    }
    // Counted from the start the caller set, and reached after failures too.
    result_.seconds = std::chrono::duration<double>(Clock::now() - import_.started).count();
    co_return result_;
  }

 private:
  //! Follows the paper's import to its end and records how it ended; a paper another file of
  //! this run follows already makes this file a copy of that one.
  asio::awaitable<void> follow(const std::string& paper_id) {
    result_.paper_id = paper_id;
    // emplace leaves an existing entry alone, so the first file keeps the paper. If a.pdf and
    // b.pdf lead to the same id, the second is skipped with a message naming a.pdf, and its
    // started hook does not run.
    if (const auto [other, first] = context_.followed.emplace(paper_id, import_.path); !first) {
      result_.outcome = ImportOutcome::kSkipped;
      result_.message = "与 " + other->second + " 内容相同";
      co_return;
    }
    import_.paper_id = paper_id;
    import_.stage = "pending";
    hooks_.started();
    // Capturing this is sound because the object lives in import_file's frame until run has
    // finished.
    std::function<void(const json::object&)> on_event = [this](const json::object& event) {
      hooks_.progressed(import_.take_event(event));
    };
    const ImportEnd end = co_await follow_import(context_.service, paper_id, std::move(on_event));
    if (end.stage == "done") {
      co_await take_paper_counts(paper_id, end.last_event);
      // Falls back to the count seen in the progress events when the paper's record gave none.
      if (!result_.pages) result_.pages = import_.total_pages;
      result_.outcome = ImportOutcome::kImported;
      co_return;
    }
    if (end.stage == "deleted") {
      fail(std::nullopt, "导入期间论文已被永久删除");
      co_return;
    }
    const std::string error = string_member(end.last_event, "error");
    const std::string code = string_member(end.last_event, "error_code");
    // An empty code is stored as no code, and an empty error gets a general message.
    fail(code.empty() ? std::nullopt : std::optional(code), error.empty() ? "导入失败" : error);
    result_.pages = import_.total_pages;
  }

  //! The whole page count and the chunk count from the paper's record (the stream's page counts
  //! may stop short of the end: page reports are thinned out by time).
  asio::awaitable<void> take_paper_counts(const std::string& paper_id, const json::object& last_event) {
    // A fallback: with 40 here and 42 in the record, 42 is kept.
    result_.chunks = optional_int(last_event, "chunk_count");
    std::string target = "/api/papers/" + paper_id;
    const StringResponse res = co_await context_.service.get(std::move(target));
    // The import is already done, so a refused or unusable record only leaves counts unfilled.
    if (res.result_int() != 200) co_return;
    const json::value paper = pyjson::loads(res.body());
    if (!paper.is_object()) co_return;
    if (auto pages = optional_int(paper.as_object(), "total_pages")) result_.pages = pages;
    if (auto chunks = optional_int(paper.as_object(), "chunk_count")) result_.chunks = chunks;
  }

  //! The service holds the content already: skip the file, or follow the paper when its import
  //! still runs (started by an earlier, interrupted run, or by another file of this one).
  asio::awaitable<void> resolve_duplicate(const std::string& refusal) {
    auto hash_file = [file = file_] { return compute_file_hash(file); };
    // Hashing is handed to run_blocking rather than done inline in the coroutine; the closure owns
    // its copy of the path.
    const std::string hash = co_await run_blocking(std::move(hash_file));
    const std::optional<KnownPaper> known = co_await context_.known.find(context_.service, hash);
    // Holds for the returns below; follow overwrites it when the paper is still being imported.
    result_.outcome = ImportOutcome::kSkipped;
    if (!known) {
      result_.message = refusal;
      co_return;
    }
    // A pending paper in the trash is not followed but reported as skipped.
    if (known->status == "pending" && !known->in_trash) {
      co_await follow(known->paper_id);
      co_return;
    }
    result_.paper_id = known->paper_id;
    result_.pages = known->total_pages;
    result_.chunks = known->chunk_count;
    result_.message = known->in_trash ? "已在回收站中" : "已在库中";
  }

  // Leaves the paper id and any counts already in the result untouched.
  void fail(std::optional<std::string> code, std::string message) {
    result_.outcome = ImportOutcome::kFailed;
    result_.error_code = std::move(code);
    result_.message = std::move(message);
  }

  ImportContext& context_;
  fs::path file_;
  RunningImport& import_;
  const FileImportHooks& hooks_;
  ImportResult result_;
};

}  // namespace

// Context, import and hooks are held by reference, so the caller must keep them alive until this
// coroutine ends.
asio::awaitable<ImportResult> import_file(ImportContext& context, fs::path file, RunningImport& import,
                                          const FileImportHooks& hooks) {
  FileImport one(context, std::move(file), import, hooks);
  co_return co_await one.run();
}

}  // namespace rag::cli
