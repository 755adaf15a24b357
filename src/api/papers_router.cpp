/*
 * Answers the HTTP requests that list, search, edit, trash, restore and delete papers, and that
 * hand out a paper's file or its path. Each handler gets the document manager through manager(),
 * and those that need an existing paper call require_paper next, so an unknown id ends in a 404
 * before anything is changed. Writes go through run_blocking, while most lookups run in the
 * handler itself. Refusals are thrown as HttpError rather than returned. The registered schemas
 * describe the JSON built here and the routes refer to them by name, so both sides have to change
 * together.
 */
#include "api/papers_router.hpp"

#include "api/route_components.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "http/file_response.hpp"
#include "library/doc_manager.hpp"

#include <filesystem>
#include <set>

namespace rag::api {

namespace json = boost::json;
using boost::asio::awaitable;
using http::FieldType;
using http::Request;
using http::Response;

namespace {

// Throws through required() when the service was set up without a document manager, so the
// handlers can use the returned pointer without a null check.
std::shared_ptr<DocumentManager> manager(const PapersComponents& c) {
  return required(c.doc_manager, "rag_doc_manager is not available");
}

// Copies the rows into one JSON array; no rows give an empty array, not a 404.
Response records(const std::vector<json::object>& rows) {
  json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row);
  return Response::json(out);
}

json::object ok_with_id(const std::string& paper_id) { return {{"status", "ok"}, {"paper_id", paper_id}}; }

// The value of a text filter, or nullopt for no filter. An empty text counts as none, so "?title="
// filters the same as leaving title out. The lookup with at() throws on a key that is not there,
// so an optional parameter must be present in params as null.
std::optional<std::string> text_param(const json::object& params, const char* name) {
  const auto& v = params.at(name);
  if (v.is_string() && !v.get_string().empty()) return std::string(v.get_string());
  return std::nullopt;
}

// A year of 0 is a real bound here; only a value that is not an integer, such as null, means no
// bound.
std::optional<std::int64_t> int_param(const json::object& params, const char* name) {
  const auto& v = params.at(name);
  return v.is_int64() ? std::optional<std::int64_t>(v.get_int64()) : std::nullopt;
}

// Looks the paper up and turns a miss into the 404 the handlers share. Papers in the trash are
// found too, which post_restore relies on; a handler that must tell them apart has to look at
// deleted_at itself.
json::object require_paper(DocumentManager& dm, const std::string& paper_id) {
  auto paper = dm.get_paper(paper_id);
  if (!paper) throw http::HttpError(404, "论文不存在");
  return std::move(*paper);
}

// Finds the file behind a record. A file_path that is absent or not a string is handed on as
// nullopt, and existing_file alone decides whether there is a usable file, so each way of having
// none ends in the same 404.
std::filesystem::path require_file(const DeploymentPaths& deployment, const json::object& paper) {
  std::optional<std::string> stored;
  if (const auto* v = paper.if_contains("file_path"); v && v->is_string()) stored = std::string(v->get_string());
  auto file = deployment.existing_file(stored);
  if (!file) throw http::HttpError(404, "原文件不存在或已被移动");
  return *file;
}

// Filters the full listing in memory and keeps its order. With min_confidence 0.5, a paper stating
// 0.7 stays, one stating 0.4 goes, and one stating null is taken as 0.0 and goes as well.
awaitable<Response> get_papers(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const bool include_failed = req.params.at("include_failed").as_bool();
  const auto& min_conf = req.params.at("min_confidence");
  std::vector<json::object> out;
  for (auto& paper : dm->list_papers()) {
    if (!include_failed && paper.at("status") == "failed") continue;
    // A null min_confidence is not a double, so the filter is then off and papers without a stated
    // confidence are kept.
    if (min_conf.is_double()) {
      const auto& stated = paper.at("metadata_confidence");
      // to_number also accepts a confidence stored as an integer, such as 1, where get_double
      // would not fit.
      const double confidence = stated.is_number() ? stated.to_number<double>() : 0.0;
      if (confidence < min_conf.get_double()) continue;
    }
    // The row is moved out of the listing, so nothing may read paper after this line.
    out.push_back(std::move(paper));
  }
  co_return records(out);
}

// Translates the query into a PaperSearch; filters left out stay nullopt. Note that q becomes the
// abstract filter, not a search over all fields.
awaitable<Response> get_papers_search(PapersComponents c, Request& req) {
  PaperSearch filters;
  filters.title = text_param(req.params, "title");
  filters.author = text_param(req.params, "author");
  filters.keyword = text_param(req.params, "keyword");
  filters.abstract_contains = text_param(req.params, "q");
  filters.status = text_param(req.params, "status");
  filters.year_min = int_param(req.params, "year_min");
  filters.year_max = int_param(req.params, "year_max");
  // Read without a null check, which works because the route gives limit a default of 50.
  filters.limit = req.params.at("limit").as_int64();
  co_return records(manager(c)->search_papers(filters));
}

awaitable<Response> get_papers_trash(PapersComponents c, Request&) { co_return records(manager(c)->list_trash()); }

awaitable<Response> delete_trash_empty(PapersComponents c, Request& req) {
  auto dm = manager(c);
  // The closure captures the shared pointer by value, so the manager outlives the call even though
  // it runs outside this handler.
  const std::size_t n = co_await run_blocking([dm] { return dm->empty_trash(); });
  co_return Response::json(json::object{{"status", "ok"}, {"deleted_count", n}});
}

// Checks that the paper exists, writes the non-null fields, then reads the record again for the
// answer.
awaitable<Response> patch_paper(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string& id = req.path_param("paper_id");
  require_paper(*dm, id);
  // Null means "leave as it is": a body of {"title": "A", "year": null} becomes {"title": "A"}.
  // Whatever other keys the body holds are passed on as they come, since this loop has no list of
  // columns of its own.
  json::object fields;
  for (const auto& kv : req.json)
    if (!kv.value().is_null()) fields[kv.key()] = kv.value();
  // With no field left the store is not touched, and the request still answers 200 with the
  // unchanged record.
  if (!fields.empty()) co_await run_blocking([dm, id, fields] { dm->update_metadata(id, fields); });
  // The second lookup shows what the store holds after the write instead of echoing the request; a
  // paper that vanished in between gives a 404.
  co_return Response::json(require_paper(*dm, id));
}

awaitable<Response> get_paper(PapersComponents c, Request& req) {
  co_return Response::json(require_paper(*manager(c), req.path_param("paper_id")));
}

// Moves the paper to the trash only. The lookup comes first so that an unknown id is refused
// instead of being reported as deleted.
awaitable<Response> delete_paper(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string& id = req.path_param("paper_id");
  require_paper(*dm, id);
  // Although id is a reference into the request, capturing it by value copies the string itself
  // into the closure.
  co_await run_blocking([dm, id] { dm->delete_paper(id); });
  co_return Response::json(ok_with_id(id));
}

// Unlike delete_paper, there is no require_paper here, so a repeated call for the same id can
// still succeed and clear up what an earlier, interrupted one left.
awaitable<Response> delete_paper_permanent(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string id = req.path_param("paper_id");
  try {
    co_await run_blocking([dm, id] { dm->permanent_delete(id); });
  } catch (const std::exception& e) {
    // The message of the failure becomes the body of the 500, so the client learns what stopped
    // the delete.
    throw http::HttpError(500, e.what());
  }
  co_return Response::json(ok_with_id(id));
}

// Deletes a list of papers in one of two ways. With permanent the whole list goes to the manager
// in one call, and an exception from it fails the request. Otherwise each paper is trashed on its
// own and a failure only marks that id. For ["a", "b", "a", "x"] with x unknown, trashing answers
// deleted ["a", "b"], failed ["x"] and deleted_count 2.
awaitable<Response> post_batch_delete(PapersComponents c, Request& req) {
  auto dm = manager(c);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& v : req.json.at("paper_ids").as_array()) {
    std::string id(v.as_string());
    // The set only detects repeats; the vector keeps the order of first appearance, which a set
    // would lose by sorting.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  std::vector<std::string> deleted;
  std::vector<std::string> failed;
  if (req.json.at("permanent").as_bool()) {
    try {
      std::tie(deleted, failed) = co_await run_blocking([dm, ids] { return dm->permanent_delete_many(ids); });
    } catch (const std::exception& e) {
      throw http::HttpError(500, e.what());
    }
  } else {
    // The lists are captured by reference so that the results land in this coroutine's own
    // variables. They may therefore be read only after the co_await below has finished.
    auto trash_each = [dm, &ids, &deleted, &failed] {
      for (const auto& id : ids) {
        // The try sits inside the loop so that one paper's exception does not keep the following
        // ones from being handled.
        try {
          // An unknown id is put in failed here, without a log line, as trashing it would have
          // nothing to work on.
          if (!dm->get_paper(id)) {
            failed.push_back(id);
            continue;
          }
          dm->delete_paper(id);
          // Recorded only once delete_paper has returned; if it throws, the id goes to failed and
          // never appears in both lists.
          deleted.push_back(id);
        } catch (const std::exception& e) {
          log::larkspur().error("batch_delete paper={} failed: {}", id, e.what());
          failed.push_back(id);
        }
      }
    };
    co_await run_blocking(std::move(trash_each));
  }
  json::array d(deleted.begin(), deleted.end());
  json::array f(failed.begin(), failed.end());
  co_return Response::json(
      json::object{{"status", "ok"}, {"deleted_count", deleted.size()}, {"deleted", d}, {"failed", f}});
}

awaitable<Response> post_restore(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string& id = req.path_param("paper_id");
  const auto paper = require_paper(*dm, id);
  // A null deleted_at means the paper is not in the trash. It gets a 409 rather than a 404 because
  // the paper does exist.
  if (paper.at("deleted_at").is_null()) throw http::HttpError(409, "论文不在回收站");
  co_await run_blocking([dm, id] { dm->restore_paper(id); });
  co_return Response::json(ok_with_id(id));
}

// The Range header is passed on unparsed; file_response works out whether the answer is the whole
// file, a part or a refusal.
awaitable<Response> get_paper_file(PapersComponents c, Request& req) {
  const auto file = require_file(c.deployment, require_paper(*manager(c), req.path_param("paper_id")));
  co_return http::file_response(file, http::content_type_for(file.filename(), "application/pdf"),
                                file.filename().string(), req.header("Range"));
}

awaitable<Response> get_paper_file_path(PapersComponents c, Request& req) {
  const auto file = require_file(c.deployment, require_paper(*manager(c), req.path_param("paper_id")));
  std::error_code ec;
  // canonical resolves links but fails on a path it cannot follow. The error_code overload reports
  // that without throwing, and the fallback is an absolute path whose links stay unresolved.
  auto resolved = std::filesystem::canonical(file, ec);
  if (ec) resolved = std::filesystem::absolute(file);
  co_return Response::json(json::object{{"path", resolved.string()}});
}

// The schemas of the papers API's answers and bodies.
void add_papers_schemas(http::Router& router) {
  using http::or_null;
  using http::typed;
  const json::object text = typed("string");
  json::object paper{
      {"paper_id", typed("string", "16 lowercase hexadecimal characters")},
      {"title", text},
      {"authors", typed("string", "The authors as one free text")},
      {"abstract", text},
      {"keywords", {{"type", "array"}, {"items", text}}},
      {"year", or_null(typed("integer", "Publication year"))},
      {"file_path", typed("string", "The stored copy, relative to the deployment root")},
      {"file_hash", typed("string", "SHA-256 of the file, 64 lowercase hexadecimal characters")},
      {"file_size", or_null(typed("integer", "Bytes"))},
      {"total_pages", or_null(typed("integer"))},
      {"chunk_count", typed("integer", "Body chunks indexed (the summary chunk not counted)")},
      {"import_time", typed("string", "UTC ISO 8601 time the record was made")},
      {"status", {{"enum", json::array{"pending", "completed", "failed"}}}},
      {"metadata_confidence", or_null(typed("number"))},
      {"metadata_source", or_null(typed("string"))},
      {"metadata_completion", or_null(typed("string"))},
      {"error_msg", or_null(typed("string", "Why the last import failed"))},
      {"parse_backend", or_null(typed("string", "\"pdfinspector\" (local engine) or \"ocr\""))},
      {"ocr_table_rows", or_null(typed("integer"))},
      {"deleted_at", or_null(typed("string", "When the paper went to the trash; null outside it"))},
      {"fail_stage", or_null(typed("string", "The plain listing only: the stage a failed import stopped in"))}};
  // The required list leaves out abstract and the fields declared with or_null, so a client must
  // be ready for those to be absent. A new column belongs in the properties above, and here only
  // if each answer carries it.
  router.add_schema("PaperRecord",
                    http::object_schema("One paper of the library, every column of its record", std::move(paper),
                                        {"paper_id", "title", "authors", "keywords", "file_path", "file_hash",
                                         "chunk_count", "import_time", "status"}));
  router.add_schema("PaperList", json::object{{"type", "array"}, {"items", http::schema_ref("PaperRecord")}});
  // Describes what ok_with_id builds, for trashing, permanent deletion and restoring alike.
  router.add_schema("PaperDone",
                    http::object_schema("The paper an operation was done on",
                                        {{"status", {{"const", "ok"}}}, {"paper_id", text}}, {"status", "paper_id"}));
  router.add_schema("TrashEmptied",
                    http::object_schema("How many papers emptying the trash deleted",
                                        {{"status", {{"const", "ok"}}}, {"deleted_count", typed("integer")}},
                                        {"status", "deleted_count"}));
  const json::object ids{{"type", "array"}, {"items", text}};
  // Has to match the object post_batch_delete answers with, where deleted_count is the length of
  // deleted and does not include failed ids.
  router.add_schema(
      "BatchDeleteResult",
      http::object_schema(
          "The ids deleted and the ids that failed, in the request's order",
          {{"status", {{"const", "ok"}}}, {"deleted_count", typed("integer")}, {"deleted", ids}, {"failed", ids}},
          {"status", "deleted_count", "deleted", "failed"}));
  router.add_schema("FilePath", http::object_schema("Where the paper's file is on the server's disk",
                                                    {{"path", typed("string", "Absolute, links resolved")}}, {"path"}));
}

}  // namespace

void add_papers_routes(http::Router& router, const PapersComponents& c) {
  add_papers_schemas(router);
  // Shared by the routes whose only 404 is an unknown id. The two file routes word their own,
  // because there a missing file gives a 404 too.
  const auto no_paper = http::error_answer(404, "论文不存在: no paper has this id");
  // Stands in for the general internal error answer on the three routes that can delete for good:
  // emptying the trash, the permanent delete and the batch.
  const auto cascade_stopped = http::error_answer(500, "A store failed and stopped the permanent delete");

  // The reference matters: name, query and doc are set on the route the router holds, and a copy
  // would leave that one without them.
  auto& list = router.get("/api/papers", with_components(c, get_papers));
  list.name = "get_papers";
  // min_confidence may be null, which get_papers tests for; include_failed ends in its default,
  // false, because the handler calls as_bool without a test.
  list.query = {{"min_confidence", FieldType::kNumber, false, true},
                {"include_failed", FieldType::kBoolean, false, false, false}};
  list.doc = {.summary = "List papers",
              .description =
                  "Papers outside the trash, newest import first, each with fail_stage and the reason "
                  "of a failed import. Failed papers only with include_failed; min_confidence keeps "
                  "those whose metadata_confidence is at least that value (null counts as 0).",
              .answers = {http::json_answer(200, "The papers", "PaperList"), http::internal_error_answer()}};

  // This path also has the shape of /api/papers/{paper_id}, registered further down, so "search"
  // has to be matched as a fixed word, not as an id.
  auto& search = router.get("/api/papers/search", with_components(c, get_papers_search));
  search.name = "get_papers_search";
  search.query = {{"title", FieldType::kString},     {"author", FieldType::kString},
                  {"keyword", FieldType::kString},   {"q", FieldType::kString},
                  {"status", FieldType::kString},    {"year_min", FieldType::kInteger},
                  {"year_max", FieldType::kInteger}, {"limit", FieldType::kInteger, false, false, 50}};
  search.doc = {.summary = "Filter papers",
                .description =
                    "Papers whose title, authors, keywords or abstract (q) contain the given texts, "
                    "within the year bounds and of the given status; at most limit (1 to 200) of them.",
                .answers = {http::json_answer(200, "The papers found", "PaperList"), http::internal_error_answer()}};

  auto& trash = router.get("/api/papers/trash", with_components(c, get_papers_trash));
  trash.name = "get_papers_trash";
  trash.doc = {
      .summary = "List the trash",
      .description = "The papers in the trash, the most recently trashed first.",
      .answers = {http::json_answer(200, "The papers in the trash", "PaperList"), http::internal_error_answer()}};

  auto& empty = router.del("/api/papers/trash/empty", with_components(c, delete_trash_empty));
  empty.name = "delete_trash_empty";
  empty.doc = {.summary = "Empty the trash",
               .description = "Deletes every paper in the trash from all three stores.",
               .answers = {http::json_answer(200, "The trash is empty", "TrashEmptied"), cascade_stopped}};

  auto& patch = router.patch("/api/papers/{paper_id}", with_components(c, patch_paper));
  patch.name = "patch_paper";
  // Each field is optional and may be null, in line with patch_paper, which drops nulls before the
  // update.
  patch.json_body = http::Schema{
      {"title", FieldType::kString, false, true},           {"authors", FieldType::kString, false, true},
      {"keywords", FieldType::kStringList, false, true},    {"year", FieldType::kInteger, false, true},
      {"abstract", FieldType::kString, false, true},        {"metadata_confidence", FieldType::kNumber, false, true},
      {"metadata_source", FieldType::kString, false, true}, {"metadata_completion", FieldType::kString, false, true},
      {"total_pages", FieldType::kInteger, false, true},
  };
  patch.doc = {.summary = "Update a paper's metadata",
               .description =
                   "Sets the fields given with a value that is not null (a field cannot be cleared to "
                   "null this way); a paper in the trash can be updated too.",
               .request_schema = "PaperUpdate",
               .answers = {http::json_answer(200, "The paper after the update", "PaperRecord"), no_paper,
                           http::internal_error_answer()}};

  auto& one = router.get("/api/papers/{paper_id}", with_components(c, get_paper));
  one.name = "get_paper";
  one.doc = {.summary = "Read a paper",
             .description = "The paper's record, also when it is in the trash.",
             .answers = {http::json_answer(200, "The paper", "PaperRecord"), no_paper, http::internal_error_answer()}};

  auto& trash_one = router.del("/api/papers/{paper_id}", with_components(c, delete_paper));
  trash_one.name = "delete_paper";
  trash_one.doc = {.summary = "Move a paper to the trash",
                   .description = "A paper already in the trash gets a new trash time.",
                   .answers = {http::json_answer(200, "The paper is in the trash", "PaperDone"), no_paper,
                               http::internal_error_answer()}};

  auto& permanent = router.del("/api/papers/{paper_id}/permanent", with_components(c, delete_paper_permanent));
  permanent.name = "delete_paper_permanent";
  permanent.doc = {.summary = "Delete a paper for good",
                   .description =
                       "Removes the paper's vectors, keyword entries, record and progress; an id without "
                       "a paper answers 200 as well.",
                   .answers = {http::json_answer(200, "Nothing of the paper is left", "PaperDone"), cascade_stopped}};

  auto& batch = router.post("/api/papers/batch-delete", with_components(c, post_batch_delete));
  batch.name = "post_batch_delete";
  // paper_ids is required, but an empty list is not refused by the handler. permanent defaults to
  // false, so a body that leaves it out moves papers to the trash.
  batch.json_body = http::Schema{{"paper_ids", FieldType::kStringList, true},
                                 {"permanent", FieldType::kBoolean, false, false, false}};
  batch.doc = {
      .summary = "Delete several papers",
      .description =
          "Moves each paper to the trash, or deletes it for good with permanent; repeated ids "
          "count once, and an id that fails never fails the request.",
      .request_schema = "BatchDeleteRequest",
      .answers = {http::json_answer(200, "What was deleted and what failed", "BatchDeleteResult"), cascade_stopped}};

  auto& restore = router.post("/api/papers/{paper_id}/restore", with_components(c, post_restore));
  restore.name = "post_restore";
  restore.doc = {.summary = "Restore a paper from the trash",
                 .description = "Takes the paper out of the trash.",
                 .answers = {http::json_answer(200, "The paper is back in the library", "PaperDone"), no_paper,
                             http::error_answer(409, "论文不在回收站: the paper is not in the trash"),
                             http::internal_error_answer()}};

  const http::HeaderDoc content_range{"Content-Range", "The bytes sent and the file's size, or \"bytes */size\""};
  const json::object pdf_bytes{{"type", "string"}, {"format", "binary"}};
  auto& file = router.get("/api/papers/{paper_id}/file", with_components(c, get_paper_file));
  file.name = "get_paper_file";
  file.doc = {
      .summary = "Download a paper's file",
      .description =
          "The stored file as an attachment named after it. One byte range (Range: bytes=first-last, "
          "first- or -suffix) is answered 206 with that part; a range that starts beyond the end 416; "
          "any other Range header the whole file.",
      .request_headers = {{"Range", "One byte range of the file, such as bytes=0-1023"}},
      .answers = {
          {200,
           "The whole file",
           "application/pdf",
           pdf_bytes,
           {{"Accept-Ranges", "Always \"bytes\""},
            {"Content-Disposition", "attachment with the file's name (RFC 6266, RFC 5987 for other than ASCII)"}}},
          {206, "The range asked for", "application/pdf", pdf_bytes, {content_range}},
          {416,
           "A range that starts beyond the end of the file",
           "application/json",
           http::schema_ref("ErrorBody"),
           {content_range}},
          http::error_answer(404, "论文不存在, or 原文件不存在或已被移动 when the file is gone"),
          http::internal_error_answer()}};

  auto& file_path = router.get("/api/papers/{paper_id}/file-path", with_components(c, get_paper_file_path));
  file_path.name = "get_paper_file_path";
  file_path.doc = {.summary = "Locate a paper's file",
                   .description =
                       "The absolute path of the stored file on the server's disk, for a client on the "
                       "same machine that opens it in place.",
                   .answers = {http::json_answer(200, "Where the file is", "FilePath"),
                               http::error_answer(404, "论文不存在, or 原文件不存在或已被移动 when the file is gone"),
                               http::internal_error_answer()}};
}

}  // namespace rag::api
