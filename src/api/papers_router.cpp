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

std::shared_ptr<DocumentManager> manager(const PapersComponents& c) {
  return required(c.doc_manager, "rag_doc_manager is not available");
}

Response records(const std::vector<json::object>& rows) {
  json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row);
  return Response::json(out);
}

json::object ok_with_id(const std::string& paper_id) { return {{"status", "ok"}, {"paper_id", paper_id}}; }

std::optional<std::string> text_param(const json::object& params, const char* name) {
  const auto& v = params.at(name);
  if (v.is_string() && !v.get_string().empty()) return std::string(v.get_string());
  return std::nullopt;
}

std::optional<std::int64_t> int_param(const json::object& params, const char* name) {
  const auto& v = params.at(name);
  return v.is_int64() ? std::optional<std::int64_t>(v.get_int64()) : std::nullopt;
}

json::object require_paper(DocumentManager& dm, const std::string& paper_id) {
  auto paper = dm.get_paper(paper_id);
  if (!paper) throw http::HttpError(404, "论文不存在");
  return std::move(*paper);
}

std::filesystem::path require_file(const DeploymentPaths& deployment, const json::object& paper) {
  std::optional<std::string> stored;
  if (const auto* v = paper.if_contains("file_path"); v && v->is_string()) stored = std::string(v->get_string());
  auto file = deployment.existing_file(stored);
  if (!file) throw http::HttpError(404, "原文件不存在或已被移动");
  return *file;
}

awaitable<Response> get_papers(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const bool include_failed = req.params.at("include_failed").as_bool();
  const auto& min_conf = req.params.at("min_confidence");
  std::vector<json::object> out;
  for (auto& paper : dm->list_papers()) {
    if (!include_failed && paper.at("status") == "failed") continue;
    if (min_conf.is_double()) {
      const auto& stated = paper.at("metadata_confidence");
      const double confidence = stated.is_number() ? stated.to_number<double>() : 0.0;
      if (confidence < min_conf.get_double()) continue;
    }
    out.push_back(std::move(paper));
  }
  co_return records(out);
}

awaitable<Response> get_papers_search(PapersComponents c, Request& req) {
  PaperSearch filters;
  filters.title = text_param(req.params, "title");
  filters.author = text_param(req.params, "author");
  filters.keyword = text_param(req.params, "keyword");
  filters.abstract_contains = text_param(req.params, "q");
  filters.status = text_param(req.params, "status");
  filters.year_min = int_param(req.params, "year_min");
  filters.year_max = int_param(req.params, "year_max");
  filters.limit = req.params.at("limit").as_int64();
  co_return records(manager(c)->search_papers(filters));
}

awaitable<Response> get_papers_trash(PapersComponents c, Request&) { co_return records(manager(c)->list_trash()); }

awaitable<Response> delete_trash_empty(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::size_t n = co_await run_blocking([dm] { return dm->empty_trash(); });
  co_return Response::json(json::object{{"status", "ok"}, {"deleted_count", n}});
}

awaitable<Response> patch_paper(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string& id = req.path_param("paper_id");
  require_paper(*dm, id);
  json::object fields;
  for (const auto& kv : req.json)
    if (!kv.value().is_null()) fields[kv.key()] = kv.value();
  if (!fields.empty()) co_await run_blocking([dm, id, fields] { dm->update_metadata(id, fields); });
  co_return Response::json(require_paper(*dm, id));
}

awaitable<Response> get_paper(PapersComponents c, Request& req) {
  co_return Response::json(require_paper(*manager(c), req.path_param("paper_id")));
}

awaitable<Response> delete_paper(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string& id = req.path_param("paper_id");
  require_paper(*dm, id);
  co_await run_blocking([dm, id] { dm->delete_paper(id); });
  co_return Response::json(ok_with_id(id));
}

awaitable<Response> delete_paper_permanent(PapersComponents c, Request& req) {
  auto dm = manager(c);
  const std::string id = req.path_param("paper_id");
  try {
    co_await run_blocking([dm, id] { dm->permanent_delete(id); });
  } catch (const std::exception& e) {
    throw http::HttpError(500, e.what());
  }
  co_return Response::json(ok_with_id(id));
}

awaitable<Response> post_batch_delete(PapersComponents c, Request& req) {
  auto dm = manager(c);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& v : req.json.at("paper_ids").as_array()) {
    std::string id(v.as_string());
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
    auto trash_each = [dm, &ids, &deleted, &failed] {
      for (const auto& id : ids) {
        try {
          if (!dm->get_paper(id)) {
            failed.push_back(id);
            continue;
          }
          dm->delete_paper(id);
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
  if (paper.at("deleted_at").is_null()) throw http::HttpError(409, "论文不在回收站");
  co_await run_blocking([dm, id] { dm->restore_paper(id); });
  co_return Response::json(ok_with_id(id));
}

awaitable<Response> get_paper_file(PapersComponents c, Request& req) {
  const auto file = require_file(c.deployment, require_paper(*manager(c), req.path_param("paper_id")));
  co_return http::file_response(file, http::content_type_for(file.filename(), "application/pdf"),
                                file.filename().string(), req.header("Range"));
}

awaitable<Response> get_paper_file_path(PapersComponents c, Request& req) {
  const auto file = require_file(c.deployment, require_paper(*manager(c), req.path_param("paper_id")));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(file, ec);
  if (ec) resolved = std::filesystem::absolute(file);
  co_return Response::json(json::object{{"path", resolved.string()}});
}

}  // namespace

void add_papers_routes(http::Router& router, const PapersComponents& c) {
  auto& list = router.get("/api/papers", with_components(c, get_papers));
  list.name = "get_papers";
  list.query = {{"min_confidence", FieldType::kNumber, false, true}, {"include_failed", FieldType::kBoolean, false, false, false}};

  auto& search = router.get("/api/papers/search", with_components(c, get_papers_search));
  search.name = "get_papers_search";
  search.query = {{"title", FieldType::kString},   {"author", FieldType::kString},  {"keyword", FieldType::kString},
                  {"q", FieldType::kString},       {"status", FieldType::kString},  {"year_min", FieldType::kInteger},
                  {"year_max", FieldType::kInteger}, {"limit", FieldType::kInteger, false, false, 50}};

  router.get("/api/papers/trash", with_components(c, get_papers_trash)).name = "get_papers_trash";
  router.del("/api/papers/trash/empty", with_components(c, delete_trash_empty)).name = "delete_trash_empty";

  auto& patch = router.patch("/api/papers/{paper_id}", with_components(c, patch_paper));
  patch.name = "patch_paper";
  patch.json_body = http::Schema{
      {"title", FieldType::kString, false, true},           {"authors", FieldType::kString, false, true},
      {"keywords", FieldType::kStringList, false, true},     {"year", FieldType::kInteger, false, true},
      {"abstract", FieldType::kString, false, true},         {"metadata_confidence", FieldType::kNumber, false, true},
      {"metadata_source", FieldType::kString, false, true},  {"metadata_completion", FieldType::kString, false, true},
      {"total_pages", FieldType::kInteger, false, true},
  };

  router.get("/api/papers/{paper_id}", with_components(c, get_paper)).name = "get_paper";
  router.del("/api/papers/{paper_id}", with_components(c, delete_paper)).name = "delete_paper";
  router.del("/api/papers/{paper_id}/permanent", with_components(c, delete_paper_permanent)).name =
      "delete_paper_permanent";

  auto& batch = router.post("/api/papers/batch-delete", with_components(c, post_batch_delete));
  batch.name = "post_batch_delete";
  batch.json_body = http::Schema{{"paper_ids", FieldType::kStringList, true},
                                 {"permanent", FieldType::kBoolean, false, false, false}};

  router.post("/api/papers/{paper_id}/restore", with_components(c, post_restore)).name = "post_restore";
  router.get("/api/papers/{paper_id}/file", with_components(c, get_paper_file)).name = "get_paper_file";
  router.get("/api/papers/{paper_id}/file-path", with_components(c, get_paper_file_path)).name = "get_paper_file_path";
}

}  // namespace rag::api
