/*
 * Looks up papers by content hash in an index built from the service's two listings, the library
 * and the trash. find() loads the index when a hash is missing, and load() replaces it only after
 * both listings were read, so a failed load throws and leaves the former index whole. A hit costs
 * no request and shows the paper as it was at the last load.
 */
#include "cli/known_papers.hpp"

#include "base/json_members.hpp"
#include "base/py_json.hpp"

#include <boost/json.hpp>

namespace rag::cli {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::optional<std::int64_t> optional_int(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  return value && value->is_int64() ? std::optional<std::int64_t>(value->as_int64()) : std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<KnownPaper>> KnownPapers::find(AsyncService& service, std::string hash) {
  // Every miss loads again, which lets a paper added since the last load be found.
  if (!by_hash_.contains(hash)) co_await load(service);
  const auto it = by_hash_.find(hash);
  co_return it == by_hash_.end() ? std::nullopt : std::optional<KnownPaper>(it->second);
}

asio::awaitable<void> KnownPapers::load(AsyncService& service) {
  std::map<std::string, KnownPaper> papers;
  // The trash comes second, so a hash found in both listings ends up with its trash entry.
  for (const bool trash : {false, true}) {
    std::string target = trash ? "/api/papers/trash" : "/api/papers?include_failed=true";
    const StringResponse res = co_await service.get(std::move(target));
    if (res.result_int() != 200)
      throw std::runtime_error("无法读取论文列表 (HTTP " + std::to_string(res.result_int()) +
                               "): " + error_detail(res));
    const json::value listing = pyjson::loads(res.body());
    if (!listing.is_array()) throw std::runtime_error("论文列表无法识别");
    for (const json::value& value : listing.as_array()) {
      if (!value.is_object()) continue;
      const json::object& record = value.as_object();
      papers[string_member(record, "file_hash")] =
          KnownPaper{string_member(record, "paper_id"), string_member(record, "status"), trash,
                     optional_int(record, "total_pages"), optional_int(record, "chunk_count")};
    }
  }
  by_hash_ = std::move(papers);
}

}  // namespace rag::cli
